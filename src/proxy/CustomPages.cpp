/*
 * Answers a few exact paths inside the proxy itself. customPageFor turns a path into a handler,
 * which the dispatcher then calls with the road parts and a CustomPageRequest. Two handlers reply
 * with HTML directly; the other two send their body through runPrinterStage. The handlers keep
 * nothing between calls: what they change belongs to the session or state reached through
 * request.ref.
 */
#include "proxy/CustomPages.h"

#include "HardcodedGameStuff/MessageBoxes.h"
#include "Util/Form.h"
#include "proxy/PrinterStage.h"
#include "proxy/RequestValues.h"
#include "proxy/Responses.h"

namespace tarnwick {
namespace {

Response clearScriptCache(const RoadParts&, const CustomPageRequest& request) {
  clear_lua_instance_cache(*refSessionData(request.ref));
  refPageLoadingBlocked(request.ref).store(false);
  return htmlResponse("Cleared Lua script cache.");
}

Response ascensionLogs(const RoadParts& parts, const CustomPageRequest& request) {
  const std::string pwd = firstParam(request.params, "pwd").value_or("");
  return htmlResponse(parts.logs.customLogsPage(request.ref, firstParam(request.params, "which"), pwd));
}

Response settings(const RoadParts& parts, const CustomPageRequest& request) {
  if (const std::optional<std::string> action = firstParam(request.params, "action")) {
    // Thrown before anything is set or printed, so an unknown action leaves the state as it was.
    if (*action != "set state") throw InternalError("Custom settings action not recognized: " + *action);
    const auto set = firstParam(request.params, "stateset");
    const auto name = firstParam(request.params, "name");
    const auto value = firstParam(request.params, "value");
    // Tests presence, not content: an empty "value" field is still passed on, while a missing one
    // skips the change without a message.
    if (set && name && value) parts.state.setStateValue(request.ref, *set, *name, *value);
  }
  // No page was fetched, so the request URI also stands in as the page's URI.
  return runPrinterStage(parts, request.ref, request.requestUri, request.requestUri, {}, request.bodyParams,
                         "Empty page.");
}

Response automationScript(const RoadParts& parts, const CustomPageRequest& request) {
  const ScriptResult<InterceptResult> intercepted =
      parts.scripts.intercept(request.ref, request.requestUri, request.params, requestType(request.bodyParams));
  if (const auto* failure = std::get_if<ScriptFailure>(&intercepted))
    return runPrinterStage(
        parts, request.ref, request.requestUri, parse_uri_or_fail("/error"), {}, request.bodyParams,
        addErrorMessageToPage("intercept.lua error: " + shownFailure(*failure), "{ Tarnwick automation script. }"));
  // Reached only when no ScriptFailure is held; on a failure std::get would throw.
  const InterceptResult& page = std::get<InterceptResult>(intercepted);
  return runPrinterStage(parts, request.ref, request.requestUri, page.uri, {}, request.bodyParams, page.page);
}

}  // namespace

// Compares the whole path, so "/custom-logs/" gives nothing and route goes on to its other cases.
std::optional<CustomPageHandler> customPageFor(std::string_view path) {
  if (path == "/custom-clear-lua-script-cache") return clearScriptCache;
  if (path == "/custom-logs") return ascensionLogs;
  if (path == "/custom-settings") return settings;
  if (path == "/tarnwick-automation-script") return automationScript;
  return std::nullopt;
}

}  // namespace tarnwick
