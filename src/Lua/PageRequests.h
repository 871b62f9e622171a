// Page requests from scripts: raw_submit_page loads a game page through the
// request record's page function (so it is fetched, run through
// process-page.lua and logged) and waits for it; raw_async_submit_page
// starts the load and returns a function that waits for it;
// block_lua_scripting sets the process-wide switch that makes both answer
// with the "Page loading blocked." page instead.
#pragma once

#include <optional>
#include <string>

#include "Records/Records.h"
#include "Scripting/LuaModded.h"

namespace tarnwick {

// What the page function is asked for.
struct PageRequest {
  std::string url;                  // relative to the game server
  std::optional<Params> formParams;  // present for a POST
  bool operator==(const PageRequest&) const = default;
};

// Checks a script's request: the URL as checked_script_url (prefix
// "submit page error: "); "GET" without a list asks for the path alone,
// with a list for the path and the list as query; "POST" needs a list (also
// an empty one) and sends it as the form; any other method fails. Every
// failure is a LuaError with the text scripts see.
PageRequest check_page_request(const std::string& method, const std::string& url, const std::optional<Params>& params);

// Checks the request and starts it through the record's page function
// (the one for a caller that reads at once, refProcessPageAtOnce, when
// readAtOnce), on the browser's road when browserPage; the returned slot
// yields the outcome, as often as it is read.
Slot<PageOutcome> start_page_request(const RefType& ref, const std::string& method, const std::string& url,
                                     const std::optional<Params>& params, bool readAtOnce = false,
                                     bool browserPage = false);
// The page and the URL a finished load gave, success or failure alike,
// held by the slot (waits for it).
const PageResult& loaded_page(const Slot<PageOutcome>& load);

// Pushes the blocked page and "/tarnwick-page-loading-blocked"; returns 2.
int page_loading_blocked_reply(const RefType& ref, lua_State* L);

// Script functions (wrapped; see FunctionSets.h). While intercept.lua runs
// for the page the browser asked for (the session's browserPageLoads is
// set), both submit functions load on the browser's road, and each page a
// script receives is noted there.
int raw_submit_page(const RefType& ref, lua_State* L);
int raw_async_submit_page(const RefType& ref, lua_State* L);
int block_lua_scripting(const RefType& ref, lua_State* L);

}  // namespace tarnwick
