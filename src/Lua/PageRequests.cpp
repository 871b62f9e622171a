/*
 * Lets Lua scripts load pages, either waiting at once or through a callback that waits later. Both
 * submit functions first look at the blocking switch, then read the arguments and hand them to
 * start_page_request, which checks them and starts the record's page function. The load's outcome
 * sits in a slot, and loaded_page takes the page from it. Scripts get two values, the page text
 * and its URL, in that order for loaded and blocked pages alike. The switch is shared state that
 * block_lua_scripting sets and nothing here clears.
 */
#include "Lua/PageRequests.h"

#include <memory>

#include "Brelm/Api.h"
#include "Logging/TextLogWriters.h"
#include "Lua/GuardedNative.h"
#include "Lua/JsonXml.h"
#include "Lua/Links.h"
#include "Lua/RequestParams.h"
#include "Util/Mask.h"
#include "Util/PrintedNotation.h"

namespace tarnwick {

namespace LM = LuaModded;

namespace {

constexpr const char* kCallbackName = "async_submit_page_callback";

// A "lua-log.txt" line around nothing, marking a step of a page request.
void marker(const RefType& ref, const std::string& label) {
  log_lua_timing(ref, label, [] {});
}

int pushLoadedPage(lua_State* L, const PageResult& loaded) {
  LM::pushbytestring(L, loaded.body);
  LM::pushstring(L, loaded.uri.toString());
  return 2;
}

struct ScriptRequest {
  std::string method;
  std::string url;
  std::optional<Params> params;
};

ScriptRequest readArguments(lua_State* L, const char* functionName) {
  // Tested before any fetch, so a call with too few arguments fails with the function's name. The
  // third argument may be missing or nil, which leaves params empty.
  if (LM::gettop(L) < 2) raise_lua_error(std::string("Not enough parameters to ") + functionName);
  ScriptRequest request;
  request.method = fetch_param<std::string>(L, 1);
  request.url = fetch_param<std::string>(L, 2);
  request.params = read_param_table(L, 3);
  return request;
}

// Where the loads of the page the browser asked for are noted while
// intercept.lua runs for it; none otherwise.
std::shared_ptr<BrowserPageLoads> browserPageLoads(const RefType& ref) {
  const std::shared_ptr<SessionDataType>& session = refSessionData(ref);
  return session ? session->browserPageLoads.get() : nullptr;
}

// A callback the script calls any number of times; it holds its own record
// and, for a started load, the load's outcome slot.
void pushCallback(const RefType& ref, lua_State* L, LM::RawRoutine routine) {
  push_guarded_native(L, ref.globalStuff->services.console, std::move(routine), kCallbackName);
}

}  // namespace

PageRequest check_page_request(const std::string& method, const std::string& url,
                               const std::optional<Params>& params) {
  const std::string prefix = "submit page error: ";
  const Uri parsed = checked_script_url(prefix, url);
  if (method == "GET") {
    // No list and an empty list differ: without one the path goes out alone, with an empty one it
    // still passes through link_with_params.
    if (!params) return PageRequest{parsed.path, std::nullopt};
    return PageRequest{link_with_params(prefix, parsed.path, *params), std::nullopt};
  }
  if (method == "POST") {
    if (!params) raise_lua_error(prefix + "parameters Nothing not recognized.");
    // Having formParams, even an empty list, is what marks the request as a POST, so the list
    // stays out of the URL.
    return PageRequest{parsed.path, *params};
  }
  raise_lua_error(prefix + "unknown method " + quoteText(method) + ", should be GET or POST");
}

Slot<PageOutcome> start_page_request(const RefType& ref, const std::string& method, const std::string& url,
                                     const std::optional<Params>& params, bool readAtOnce, bool browserPage) {
  const PageRequest request = check_page_request(method, url, params);
  const std::optional<Uri> uri = parseUriReference(request.url);
  if (!uri) raise_lua_error("submit page error: uri " + quoteText(request.url) + " not recognized.");
  // The flag is set on a copy, so the caller's record, which the script's other calls use too,
  // keeps its own value.
  RefType road = ref;
  road.otherStuff.browserPage = browserPage;
  return (readAtOnce ? refProcessPageAtOnce(road) : refProcessPage(road))(road, *uri, request.formParams);
}

const PageResult& loaded_page(const Slot<PageOutcome>& load) { return load.get().page; }

int page_loading_blocked_reply(const RefType& ref, lua_State* L) {
  const std::string pwd = getApiInfo(ref).apiPwd();
  LM::pushstring(L,
                 "<html><body><tt style=\"color: darkorange\">Page loading blocked.</tt><br><br>"
                 "<a href=\"/custom-clear-lua-script-cache?pwd=" +
                     pwd + "\" style=\"color: green\">Reset</a></body></html>");
  LM::pushstring(L, "/tarnwick-page-loading-blocked");
  return 2;
}

int raw_submit_page(const RefType& ref, lua_State* L) {
  marker(ref, "> submit_page_func");
  // Comes before the arguments are read, so while loading is blocked even a call with bad
  // arguments gets the blocked page.
  if (refPageLoadingBlocked(ref).load()) return page_loading_blocked_reply(ref, L);
  const ScriptRequest request = readArguments(L, "submit_page");
  const std::shared_ptr<BrowserPageLoads> browser = browserPageLoads(ref);
  // The page goes into Lua straight from the slot, which holds it until
  // the end of this call: a page may be large.
  const Slot<PageOutcome> load =
      start_page_request(ref, request.method, request.url, request.params, true, browser != nullptr);
  const PageResult& loaded = loaded_page(load);
  if (browser) browser->note(loaded);
  pushLoadedPage(L, loaded);
  marker(ref, "< submit_page_func " + shownUri(loaded.uri));
  return 2;
}

int raw_async_submit_page(const RefType& ref, lua_State* L) {
  marker(ref, "> async_submit_page_func");
  // The callback can run after this call has returned, when the reference ref may no longer be
  // valid, so the closures share a record of their own.
  const auto bound = std::make_shared<const BoundRecord>(ref);
  if (refPageLoadingBlocked(ref).load()) {
    // The choice is made now, not when the callback runs: this callback answers with the blocked
    // page at every call.
    pushCallback(ref, L, [bound](lua_State* state) { return page_loading_blocked_reply(bound->get(), state); });
    return 1;
  }
  // Argument and URL errors are raised here, in the call that made the request, and not later from
  // the callback.
  const ScriptRequest request = readArguments(L, "async_submit_page");
  const std::shared_ptr<BrowserPageLoads> browser = browserPageLoads(ref);
  const Slot<PageOutcome> load =
      start_page_request(ref, request.method, request.url, request.params, false, browser != nullptr);
  marker(ref, "< async_submit_page_func requested");
  // Capturing load keeps the outcome alive for repeated calls: a second call reads the same slot
  // and starts no new request. browser is captured as it was at the request, and each call of the
  // callback notes the page there again.
  pushCallback(ref, L, [bound, load, browser](lua_State* state) {
    const PageResult& loaded = loaded_page(load);
    if (browser) browser->note(loaded);
    marker(bound->get(), "< async_submit_page_func result " + shownUri(loaded.uri));
    return pushLoadedPage(state, loaded);
  });
  return 1;
}

int block_lua_scripting(const RefType& ref, lua_State*) {
  // Affects later submit calls only; a callback already handed out for a started load still
  // delivers its page.
  refPageLoadingBlocked(ref).store(true);
  return 0;
}

}  // namespace tarnwick
