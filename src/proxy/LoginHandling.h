// The proxy's part in the game's login and logout: it sends the browser's
// login form itself, loads the status and the state copy of the character
// that logged in under the new session cookie, and hands the game's
// cookies and redirect on to the browser; at logout it first stores the
// character state on the game server.
#pragma once

#include <string_view>

#include "Brelm/HttpLowlevel/Message.h"
#include "Records/Records.h"
#include "proxy/Dispatcher.h"
#include "proxy/RoadParts.h"

namespace tarnwick {

// The login ("/login.php" with a form body). A form whose "password" field
// is present and empty goes with plainLogin ("Logging in..."), any other
// with secureLogin over TLS ("Logging in over https..."), without the
// browser's cookie and without following redirects. The answer's
// "Set-Cookie" and "Location" headers pass on to the browser in their
// order; the new cookie is their name=value parts joined by "; ". Console
// lines show cookies masked.
//  - No cookie: the answer goes through the printer stage (status 200 with
//    the passed-on headers).
//  - A cookie: the session of the new cookie (findSession) gets its status
//    reset and reloaded by makeRefWith under that cookie, the game server's
//    state copy is loaded, old logs are compressed in the background
//    ("proxy:compresslogs"), and the reply is a 302 with the passed-on
//    headers. A failure of these steps prints "Error: Failed to log in.
//    Exception: " + its text and replies 200 with the answer and the
//    headers. A failure of the login request itself passes to the caller.
Response loginHandler(const RoadPartsPtr& parts, const SessionFinder& findSession, const RefType& base,
                      const RefType& ref, const Uri& requestUri, const Params& form);

// Whether the path runs the game's logout: "/logout.php", or "/logout.php/"
// and anything after it (a PHP server runs logout.php for those too, the
// rest being its path info).
bool isLogoutPath(std::string_view path);

// Before a logout page (isLogoutPath) with a readable state: stores the character
// state on the game server ("logging out") and waits for it. A failed
// store prints "ERROR: Failed to store the state on the game server before
// logging out: " + its text and the logout goes on, so the player can
// always log out. Anything else: nothing.
void storeStateBeforeLogout(const RoadParts& parts, const RefType& ref, const Uri& requestUri, bool stateReadable);

}  // namespace tarnwick
