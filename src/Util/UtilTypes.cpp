/*
 * Makes the cases of TarnwickException, whose constructor is private, so that each kind gets its
 * display text in one place. A function composes that text first and then fills the fields its
 * case carries; the other fields stay empty. The names of the script kinds are given here too, for
 * direct use and for streams.
 */
#include "Util/UtilTypes.h"

#include "Util/Mask.h"

namespace tarnwick {

TarnwickException UrlMismatchException(std::string asked, const Uri& received) {
  // The display text must be built before `asked` is moved into its field. Masking touches the
  // display text alone: text() and uri() return the URLs unmasked.
  TarnwickException e(TarnwickException::Kind::UrlMismatch,
                      "Error loading URL: " + maskTextPasswords(asked) + ", received: " + shownUri(received));
  e.text_ = std::move(asked);
  e.uri_ = received;
  return e;
}

TarnwickException NotLoggedInException() {
  return TarnwickException(TarnwickException::Kind::NotLoggedIn, "Not logged in");
}

TarnwickException InValhallaException() {
  return TarnwickException(TarnwickException::Kind::InValhalla, "In valhalla");
}

TarnwickException ApiPageException(std::string text) {
  TarnwickException e(TarnwickException::Kind::ApiPage, "Error loading API: " + text);
  e.text_ = std::move(text);
  return e;
}

TarnwickException HttpRequestException(const Uri& uri, std::exception_ptr cause) {
  // Of the URI only the path is displayed; uri() gives the whole. The cause is read for its text
  // before it is moved.
  TarnwickException e(TarnwickException::Kind::HttpRequest,
                      "Network connection error while loading " + uri.path + " (exception: " +
                          failureText(cause) + ")");
  e.uri_ = uri;
  e.cause_ = std::move(cause);
  return e;
}

TarnwickException StateException() {
  return TarnwickException(TarnwickException::Kind::State, "Error loading state");
}

TarnwickException InternalError(std::string text) {
  TarnwickException e(TarnwickException::Kind::Internal, "Internal error: " + text);
  e.text_ = std::move(text);
  return e;
}

TarnwickException LuaError(std::string text) {
  TarnwickException e(TarnwickException::Kind::Lua, "Lua error: " + text);
  e.text_ = std::move(text);
  return e;
}

TarnwickException NetworkError(std::string text) {
  TarnwickException e(TarnwickException::Kind::Network, "Network error: " + text);
  e.text_ = std::move(text);
  return e;
}

const char* scriptKindName(ScriptKind kind) {
  switch (kind) {
    case ScriptKind::WHENEVER: return "WHENEVER";
    case ScriptKind::PROCESS: return "PROCESS";
    case ScriptKind::PRINTER: return "PRINTER";
    case ScriptKind::AUTOMATE: return "AUTOMATE";
    case ScriptKind::INTERCEPT: return "INTERCEPT";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

std::ostream& operator<<(std::ostream& out, ScriptKind kind) { return out << scriptKindName(kind); }

}  // namespace tarnwick
