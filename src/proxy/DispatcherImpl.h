// The request dispatcher of page-class requests, with its parts passed in
// (Dispatcher.h wires the real ones).
#pragma once

#include <optional>

#include "Brelm/HttpLowlevel/Message.h"
#include "Records/Records.h"
#include "proxy/Dispatcher.h"
#include "proxy/RoadParts.h"

namespace tarnwick {

// handleRequest. In order: starts "proxy:updatedatafiles" in the
// background; makes the request record ("make ref for: "); then, timed as
// "run handler for: ", routes by exact path:
//  - the custom pages: with a readable state behind the pwd check
//    ("Invalid pwd field" for a wrong or missing "pwd"); with an unreadable
//    one the path is fetched from the game server like a page ("Error:
//    Can't read state! ..." on the console), a fight or choice page gets the
//    red box "Error: tarnwick can't read state!", any other success the
//    printer stage with only the game server's "Set-Cookie" and "Location"
//    headers (passedOnHeaders);
//  - "/login.php" with body parameters: loginHandler;
//  - everything else: the ordinary road (logout store, intercept.lua or the
//    page fetch, the record remade after an unreadable start or the
//    afterlife, automate.lua, printer stage); once the road has answered
//    "/logout.php", the session ends (end_session), so the cache forgets
//    it. Script failures show as red boxes in the page; other failures pass
//    to the caller.
Response dispatchRequest(const RoadPartsPtr& parts, const SessionFinder& findSession, const Uri& requestUri,
                         const std::optional<Params>& bodyParams, const RefType& base);

}  // namespace tarnwick
