/*
 * Carries the game's login and logout through the proxy. loginHandler sends the form and looks for
 * a new cookie in the answer; with one, completeLogin moves the base record to that cookie's
 * session, reloads status and state there and answers with a redirect. Without a cookie, or when
 * completeLogin throws, the browser still gets the game's answer as a page. storeStateBeforeLogout
 * has to run before the logout request is forwarded, while the session can still be used.
 */
#include "proxy/LoginHandling.h"

#include "Brelm/Api.h"
#include "Util/Form.h"
#include "Util/Mask.h"
#include "Util/PrintedNotation.h"
#include "proxy/PrinterStage.h"
#include "proxy/RequestRecord.h"
#include "proxy/RequestValues.h"
#include "proxy/Responses.h"

namespace tarnwick {
namespace {

// Cuts each "Set-Cookie" value at its first ';' to drop the attributes: "a=1; path=/" and "b=2;
// HttpOnly" give "a=1; b=2". A value without ';' is taken whole, since substr accepts npos as its
// length. No such header gives nothing, which loginHandler treats as a login without a cookie.
std::optional<std::string> newCookieOf(const HeaderList& passedOn) {
  std::optional<std::string> cookie;
  for (const auto& [name, value] : passedOn) {
    if (name != "Set-Cookie") continue;
    const std::string part = value.substr(0, value.find(';'));
    cookie = cookie ? *cookie + "; " + part : part;
  }
  return cookie;
}

// Masks inside the optional, so a missing cookie reaches printValue as missing and not as masked
// text.
std::string shownCookie(const std::optional<std::string>& cookie) {
  return printValue(cookie ? std::optional(maskCookieText(*cookie)) : std::nullopt);
}

// The base record moved to the session of the new cookie: its connection
// carries the cookie and that session's page worker and request-end cell
// (the login is a page-class request).
RefType recordUnderCookie(const RefType& base, const RefType& ref, const std::string& cookie,
                          const SessionFinder& findSession) {
  // A copy: ref keeps its old cookie and channel.
  ConnectionType connection = refConnection(ref);
  const ServerSessionType session = findSession(cookie, connection.serverBaseUri.toString());
  connection.browserCookie = cookie;
  connection.requestChannel = session.pageRequestChannel;
  connection.lastRequestEnd = session.pageLastRequestEnd;
  RefType moved = base;
  // Replaces the whole part, so nothing else that the base held there follows into the new
  // session.
  moved.otherStuff = OtherRefStuff{connection, session.serverSessionData};
  return moved;
}

// findSession may return a session that already exists, so the slot and both remembered results
// are cleared together; otherwise a status from before this login could be taken for the new one.
void resetApiStatus(SessionDataType& session) {
  session.apiStatusVar.set(ApiStatusSlot{});
  session.lastApiResult.set(std::nullopt);
  session.lastApiStatus.set(std::nullopt);
}

// Steps after the cookie was taken; their failures are the caller's.
Response completeLogin(const RoadPartsPtr& parts, const SessionFinder& findSession, const RefType& base,
                       const RefType& ref, const std::string& cookie, const PageResult& answer,
                       const HeaderList& passedOn) {
  Console& console = ref.globalStuff->services.console;
  RefType moved = recordUnderCookie(base, ref, cookie, findSession);
  // Has to come before makeRefWith, which loads the status into the emptied session.
  resetApiStatus(*refSessionData(moved));
  const RefType remade = makeRefWith(parts, moved);
  console.printLine("INFO: login.php -> getting server state");
  const ApiInfo info = getApiInfo(remade);
  const std::string name = info.characterName();
  const int64_t ascension = info.ascensionNumber();
  console.printLine("INFO: Logging in as " + name + " (ascension " + std::to_string(ascension) + ")");
  // Runs on this thread before the reply is made, so the browser cannot follow the redirect until
  // the load has returned.
  const std::optional<std::string> loaded = parts->state.loadSettingsFromServer(remade);
  console.printLine("INFO: settings loaded: " + loaded.value_or("nothing"));
  // The captures are copies, because the background action can outlive this call; the copied parts
  // pointer keeps the road parts alive for it.
  parts->fork(console, "proxy:compresslogs",
              [parts, remade, name, ascension] { parts->logs.compressOldLogs(remade, name, ascension); });
  // Quoted like the header dumps, so that no byte of the game's answer can
  // steer the player's terminal.
  console.printLine("DEBUG login.php contents: " + quoteText(answer.body));
  return redirectResponse(answer.body, passedOn);
}

}  // namespace

Response loginHandler(const RoadPartsPtr& parts, const SessionFinder& findSession, const RefType& base,
                      const RefType& ref, const Uri& requestUri, const Params& form) {
  const Services& services = ref.globalStuff->services;
  Console& console = services.console;
  const std::optional<std::string> password = firstParam(form, "password");
  const bool plain = password && password->empty();
  console.printLine(plain ? "Logging in..." : "Logging in over https...");
  const ConnectionType& connection = refConnection(ref);
  const RequestContext context{std::nullopt, connection.serverUserAgent, connection.serverBaseUri};
  const PageResult answer =
      (plain ? parts->game.plainLogin : parts->game.secureLogin)(requestUri, form, context, true, services);

  const HeaderList passedOn = passedOnHeaders(answer.headers);
  const std::optional<std::string> cookie = newCookieOf(passedOn);
  // Only this printed text is masked; passedOn keeps the real values, which the browser needs in
  // the reply.
  const std::string shownHeaders = printValue(maskSetCookieHeaders(passedOn));
  console.printLine("DEBUG: Login requested " + quoteText(requestUri.path) + ", got " + quoteText(answer.uri.path));
  console.printLine("  hdrs: " + shownHeaders);
  console.printLine("  old_cookie = " + shownCookie(connection.browserCookie));
  console.printLine("  new_cookie = " + shownCookie(cookie));
  if (!cookie) {
    console.printLine("Error: No cookie from logging in!");
    console.printLine("  headers: " + shownHeaders);
    console.printLine("  url: " + printValue(answer.uri));
    // There is no new session to move to, so the page is printed with the record the request came
    // with.
    return runPrinterStage(*parts, ref, requestUri, answer.uri, passedOn, form, answer.body);
  }
  try {
    return completeLogin(parts, findSession, base, ref, *cookie, answer, passedOn);
  } catch (...) {
    console.printLine("Error: Failed to log in. Exception: " + failureText(std::current_exception()));
    // passedOn still holds the new cookie, so the browser keeps the session the game gave it
    // although the steps here failed.
    return htmlResponse(answer.body, passedOn);
  }
}

// The slash in the prefix matters: "/logout.php/x" matches, "/logout.phpx" does not.
bool isLogoutPath(std::string_view path) { return path == "/logout.php" || path.starts_with("/logout.php/"); }

// ordinaryRoad passes in the readability it found at its start and uses the same answer to choose
// between intercept.lua and the plain fetch.
void storeStateBeforeLogout(const RoadParts& parts, const RefType& ref, const Uri& requestUri, bool stateReadable) {
  if (!isLogoutPath(requestUri.path) || !stateReadable) return;
  try {
    parts.state.storeSettingsOnServer(ref, "logging out");
  } catch (...) {
    ref.globalStuff->services.console.printLine(
        "ERROR: Failed to store the state on the game server before logging out: " +
        failureText(std::current_exception()));
  }
}

}  // namespace tarnwick
