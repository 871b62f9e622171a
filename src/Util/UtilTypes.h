// The program's failure type and the script kinds. The records shared by
// every part that serves a request are in Records/Records.h, a layer above.
#pragma once

#include <exception>
#include <ostream>
#include <stdexcept>
#include <string>

#include "Util/FailureText.h"
#include "Util/Uri.h"

namespace tarnwick {

// The one exception type for the system's own failures. Each case has a
// fixed display text, which is what what() returns and what every console
// line, log line, error page and script error shows.
class TarnwickException : public std::exception {
 public:
  enum class Kind { UrlMismatch, NotLoggedIn, InValhalla, ApiPage, HttpRequest, State, Internal, Lua, Network };

  Kind kind() const noexcept { return kind_; }
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }
  // The case's text field (ApiPage, Internal, Lua, Network; the asked-for
  // URL of UrlMismatch); empty for the other cases.
  const std::string& text() const noexcept { return text_; }
  // The URI of HttpRequest and the received URI of UrlMismatch.
  const Uri& uri() const noexcept { return uri_; }
  // The underlying failure of HttpRequest; null for the other cases.
  std::exception_ptr cause() const noexcept { return cause_; }

  friend TarnwickException UrlMismatchException(std::string asked, const Uri& received);
  friend TarnwickException NotLoggedInException();
  friend TarnwickException InValhallaException();
  friend TarnwickException ApiPageException(std::string text);
  friend TarnwickException HttpRequestException(const Uri& uri, std::exception_ptr cause);
  friend TarnwickException StateException();
  friend TarnwickException InternalError(std::string text);
  friend TarnwickException LuaError(std::string text);
  friend TarnwickException NetworkError(std::string text);

 private:
  TarnwickException(Kind kind, std::string display) : kind_(kind), display_(std::move(display)) {}
  Kind kind_;
  std::string display_;
  std::string text_;
  Uri uri_;
  std::exception_ptr cause_;
};

TarnwickException UrlMismatchException(std::string asked, const Uri& received);
TarnwickException NotLoggedInException();
TarnwickException InValhallaException();
TarnwickException ApiPageException(std::string text);
TarnwickException HttpRequestException(const Uri& uri, std::exception_ptr cause);
TarnwickException StateException();
TarnwickException InternalError(std::string text);
TarnwickException LuaError(std::string text);
TarnwickException NetworkError(std::string text);

// A broken invariant inside the program (malformed stored data, a value of
// the wrong shape, a fixed pattern that does not compile). Not a case of
// TarnwickException; it passes to callers like any other failure.
class InternalConsistencyError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};


// The page-script hook a Lua run serves, ordered as listed.
enum class ScriptKind { WHENEVER, PROCESS, PRINTER, AUTOMATE, INTERCEPT };
const char* scriptKindName(ScriptKind kind);
std::ostream& operator<<(std::ostream& out, ScriptKind kind);

}  // namespace tarnwick
