/*
 * Gives a page-script state its native globals: a fixed common table first, then the functions
 * that the script's kind selects. Table entries and some kind-specific functions go through one
 * wrapping helper, while the state accessors are installed as typed lambdas. Every installed
 * function shares one bound record and resolves it anew at each call, so a session that ends after
 * installation makes the call fail, not the installation.
 */
#include "Lua/FunctionSets.h"

#include <utility>

#include "Lua/DataFileFunctions.h"
#include "Lua/GameLookups.h"
#include "Lua/Links.h"
#include "Lua/PageRequests.h"
#include "Lua/RequestParams.h"
#include "Lua/SmallFunctions.h"
#include "Lua/StateAccess.h"

namespace tarnwick {

namespace LM = LuaModded;

namespace {

// A plain name and function pointer let the table below be constexpr; registration makes the
// std::string and std::function it needs from them.
struct Wrapped {
  const char* name;
  int (*routine)(const RefType&, lua_State*);
};

// In order of installation.
constexpr Wrapped kCommonSet[] = {
    {"raw_make_href", raw_make_href},
    {"get_inventory_counts", get_inventory_counts},
    {"get_status_info", get_status_info},
    {"json_to_table", json_to_table},
    {"table_to_json", table_to_json},
    {"simplexmldata_to_table", simplexmldata_to_table},
    {"get_fallback_choicespoilers", get_fallback_choicespoilers},
    {"get_pulverize_groups", get_pulverize_groups},
    {"get_current_tarnwick_version", get_current_tarnwick_version},
    {"get_latest_tarnwick_version", get_latest_tarnwick_version},
    {"get_shutdown_secret_key", get_shutdown_secret_key},
    {"tarnwick_log_time_interval", tarnwick_log_time_interval},
    {"can_read_state", can_read_state},
    {"list_custom_autoload_script_files", list_custom_autoload_script_files},
    {"block_lua_scripting", block_lua_scripting},
    {"parse_request_param_string", parse_request_param_string},
    {"get_recipes", get_recipes},
};

// The one name becomes the global, the label of the timing line and part of the error texts, so
// renaming an entry changes all three.
void wrap(const BoundRecordPtr& bound, lua_State* L, const Wrapped& function) {
  register_wrapped_function(bound, L, function.name, function.routine);
}

// Signature functions: typed text arguments, the bound record's request.
void getState(const BoundRecordPtr& bound, lua_State* L) {
  // The lambda copies the shared pointer, so the record lives as long as the function. Calling
  // get() inside the body, not before it, keeps the closure from holding the session strongly.
  LM::registernativefunction(L, "get_state", [bound](std::string set, std::string name) {
    return script_get_state(bound->get(), set, name);
  });
}

void setState(const BoundRecordPtr& bound, lua_State* L) {
  LM::registernativefunction(L, "set_state", [bound](std::string set, std::string name, std::string value) {
    script_set_state(bound->get(), set, name, value);
  });
}

void resetFightState(const BoundRecordPtr& bound, lua_State* L) {
  LM::registernativefunction(L, "reset_fight_state", [bound]() { script_reset_fight_state(bound->get()); });
}

void getChatState(const BoundRecordPtr& bound, lua_State* L) {
  LM::registernativefunction(L, "get_chat_state",
                             [bound](std::string name) { return script_get_chat_state(bound->get(), name); });
}

void setChatState(const BoundRecordPtr& bound, lua_State* L) {
  LM::registernativefunction(L, "set_chat_state", [bound](std::string name, std::string value) {
    script_set_chat_state(bound->get(), name, value);
  });
}

void pageRequests(const BoundRecordPtr& bound, lua_State* L) {
  wrap(bound, L, {"raw_submit_page", raw_submit_page});
  wrap(bound, L, {"raw_async_submit_page", raw_async_submit_page});
}

void itemInfo(const BoundRecordPtr& bound, lua_State* L) { wrap(bound, L, {"get_api_itemid_info", get_api_itemid_info}); }

// Every case returns, so the throw after the switch is reached only by a value without a case; a
// new kind needs a case here.
void installKindSet(const BoundRecordPtr& bound, lua_State* L, ScriptKind kind) {
  switch (kind) {
    case ScriptKind::WHENEVER:
      wrap(bound, L, {"get_character_name", get_character_name});
      wrap(bound, L, {"get_player_id", get_player_id});
      setChatState(bound, L);
      getChatState(bound, L);
      return;
    case ScriptKind::PROCESS:
      setState(bound, L);
      getState(bound, L);
      resetFightState(bound, L);
      itemInfo(bound, L);
      return;
    // Has no set_state, unlike the process set, though reset_fight_state is still installed.
    case ScriptKind::PRINTER:
      getState(bound, L);
      resetFightState(bound, L);
      itemInfo(bound, L);
      return;
    // Only these two kinds receive the page-request functions.
    case ScriptKind::AUTOMATE:
    case ScriptKind::INTERCEPT:
      setState(bound, L);
      getState(bound, L);
      pageRequests(bound, L);
      itemInfo(bound, L);
      return;
  }
  throw InternalConsistencyError("unknown script kind");
}

}  // namespace

// An unknown kind throws only after the common globals are in place, so the state is then left
// partly filled.
void install_function_sets(const BoundRecordPtr& bound, lua_State* L, ScriptKind kind) {
  for (const Wrapped& function : kCommonSet) wrap(bound, L, function);
  installKindSet(bound, L, kind);
}

}  // namespace tarnwick
