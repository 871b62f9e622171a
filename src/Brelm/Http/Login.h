// Logging in to the game server: the challenge-and-response login with an
// MD5 password hash, and one request over TLS that hands back the cookies
// the server set.
#pragma once

#include <optional>
#include <string>

#include "Brelm/Http/GameRequests.h"

namespace tarnwick {

struct LoginContext {
  std::string userAgent;
  Uri baseUri;  // the game server, absolute
};

// The five fields of the login form, in order: loginname, challenge,
// response (md5_hex of passwordHash + ":" + challenge), secure "1",
// loggingin "Yup.".
Params loginForm(const std::string& loginName, const std::string& passwordHash, const std::string& challenge);

// Fetches "/" (redirects followed) and takes the one hidden "challenge"
// field of the page reached (not exactly one: InternalConsistencyError),
// then posts the login form to "/login.php" without cookie and takes the
// answer as it is. Returns the name=value parts of its Set-Cookie headers
// joined by "; ", or nothing when it set none. The password itself is
// never sent.
std::optional<std::string> loginToServer(const LoginContext& context, const std::string& loginName,
                                         const std::string& passwordHash, const Services& services);

// One request over TLS (doHTTPSreq, whatever the base URI's scheme; through
// the outbound proxy's CONNECT tunnel when one is set), a POST of the params
// when given: (body, requested URI, the answer's Set-Cookie and Location
// headers in order, so a caller can hand the browser the redirect with its
// cookies). Status and redirects are not looked at; `single` is ignored (the
// arguments are singlereq's).
PageResult singleSecureReq(const Uri& uri, const std::optional<Params>& params, const RequestContext& context,
                           bool single, const Services& services);

}  // namespace tarnwick
