/*
 * Logs in with two singlereq calls that share one cookieless RequestContext: the page from the
 * first yields a challenge, loginForm hashes it into the response, and the headers of the second
 * yield the cookies. singleSecureReq stands apart from that path and calls doHTTPSreq itself,
 * choosing which cookie goes out and which headers come back. When that call throws,
 * rethrowWithNote passes the failure on, extended by the text tlsPortNote builds.
 */
#include "Brelm/Http/Login.h"

#include "Brelm/HttpLowlevel/Workers.h"
#include "Util/Md5.h"
#include "Util/Regex.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

// The tag must have exactly this attribute order and quoting; an empty value still matches.
constexpr std::string_view kChallengePattern = "<input type=hidden name=challenge value=\"([0-9a-f]*)\">";

std::string challengeOf(const std::string& page) {
  const std::vector<MatchGroups> matches = match_groups(kChallengePattern, page);
  if (matches.size() != 1)
    throw InternalConsistencyError("login page with " + std::to_string(matches.size()) +
                                   " challenge fields instead of one");
  return matches.front().at(0);
}

// When TLS goes to another port than the base address names (an "http:"
// address, whose port is for plain requests), the failure says where the
// login went: " (the login is sent over https to host:port)"; else "".
std::string tlsPortNote(const Request& request) {
  if (request.uri.scheme == "https:" || !request.uri.authority) return "";
  const UriAuthority& authority = *request.uri.authority;
  try {
    const HostPort target = tlsPeer(request);
    // Equal ports need no note. An address read as port 80 with a TLS target on port 443 gets one
    // ending in ":443)".
    if (readAuthorityText(authority.regName + authority.port, 80).port == target.port) return "";
    return " (the login is sent over https to " + target.host + ":" + std::to_string(target.port) + ")";
  } catch (const TarnwickException&) {
    return "";  // no readable host: the failure says so itself
  }
}

// Call only from inside a catch handler: the bare throw picks up the exception in flight, and
// without one the program terminates. Exceptions of other types pass through unchanged.
[[noreturn]] void rethrowWithNote(const std::string& note) {
  try {
    throw;
  } catch (const TarnwickException& e) {
    if (note.empty()) throw;
    // Adding the note means throwing a new object, so a type derived from NetworkError is not kept
    // here.
    if (e.kind() == TarnwickException::Kind::Network) throw NetworkError(e.text() + note);
    if (e.kind() == TarnwickException::Kind::Internal) throw InternalError(e.text() + note);
    throw;
  }
}

}  // namespace

Params loginForm(const std::string& loginName, const std::string& passwordHash, const std::string& challenge) {
  return {{"loginname", loginName},
          {"challenge", challenge},
          {"response", md5_hex(passwordHash + ":" + challenge)},
          {"secure", "1"},
          {"loggingin", "Yup."}};
}

std::optional<std::string> loginToServer(const LoginContext& context, const std::string& loginName,
                                         const std::string& passwordHash, const Services& services) {
  const RequestContext request{std::nullopt, context.userAgent, context.baseUri};
  const PageResult first = singlereq(parse_uri_or_fail("/"), std::nullopt, request, false, services);
  const std::string challenge = challengeOf(first.body);
  // The true asks for the direct answer, whose own Set-Cookie headers are read below.
  const PageResult answer = singlereq(parse_uri_or_fail("/login.php"), loginForm(loginName, passwordHash, challenge),
                                      request, true, services);
  std::optional<std::string> cookies;
  for (const auto& [name, value] : answer.headers) {
    if (name != "Set-Cookie") continue;
    // Drops the attributes; without a ";" the whole value stays. "a=1; Path=/" and "b=2" become
    // "a=1; b=2".
    const std::string part = value.substr(0, value.find(';'));
    cookies = cookies ? *cookies + "; " + part : part;
  }
  return cookies;
}

PageResult singleSecureReq(const Uri& uri, const std::optional<Params>& params, const RequestContext& context, bool,
                           const Services& services) {
  const Uri absolute = resolveAgainstBase(uri, context.baseUri);
  // Scope is judged on the resolved address, so a target outside the base's scope is requested
  // without the cookie.
  const RequestPair request = makeFormRequest(
      context.userAgent, isInCookieScope(absolute, context.baseUri) ? context.cookie : std::nullopt, absolute, params);
  Answer answer;
  try {
    answer = doHTTPSreq(request, services.console, services.settings);
  } catch (...) {
    // Never returns, so past this point answer holds a real reply.
    rethrowWithNote(tlsPortNote(request.request));
  }
  HeaderList passedOn;
  for (const auto& header : answer.headers)
    if (header.first == "Set-Cookie" || header.first == "Location") passedOn.push_back(header);
  return PageResult{std::move(answer.body), absolute, std::move(passedOn)};
}

}  // namespace tarnwick
