// The pages the proxy serves itself. The dispatcher runs them only after
// its route guard (readable state) and pwd check.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Brelm/HttpLowlevel/Message.h"
#include "Records/Records.h"
#include "proxy/RoadParts.h"

namespace tarnwick {

// What a custom page is given: the request record, the request URI, the
// body parameters and the request parameter list (query, then body).
struct CustomPageRequest {
  const RefType& ref;
  const Uri& requestUri;
  const std::optional<Params>& bodyParams;
  const Params& params;
};

using CustomPageHandler = std::function<Response(const RoadParts&, const CustomPageRequest&)>;

// The custom page of an exact path ("/custom-clear-lua-script-cache",
// "/custom-logs", "/custom-settings", "/tarnwick-automation-script"), or
// nothing for any other path.
//  - clear: empties the session's script-state cache, lifts the page-loading
//    block, answers "Cleared Lua script cache.";
//  - logs: the page of customLogsPage(which, pwd);
//  - settings: action "set state" with stateset, name and value sets that
//    variable (all three needed); no action does nothing; another action
//    fails with InternalError "Custom settings action not recognized: " +
//    it; then printer.lua's page for "Empty page.";
//  - automation script: intercept.lua's page (or "{ Tarnwick automation
//    script. }" at "/error" with the red box of its failure) through the
//    printer stage.
std::optional<CustomPageHandler> customPageFor(std::string_view path);

}  // namespace tarnwick
