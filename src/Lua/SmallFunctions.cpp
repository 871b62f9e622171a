/*
 * Hands scripts values reached through the request record and forwards the JSON and XML
 * conversions to their shared routines. The getters push one value and return 1, while the timing
 * wrapper reshapes the stack and returns whatever the called function left there.
 */
#include "Lua/SmallFunctions.h"

#include "Brelm/Api.h"
#include "Logging/TextLogWriters.h"
#include "Lua/JsonXml.h"
#include "Util/Files.h"

namespace tarnwick {

namespace LM = LuaModded;

int get_character_name(const RefType& ref, lua_State* L) {
  LM::pushstring(L, getApiInfo(ref).characterName());
  return 1;
}

int list_custom_autoload_script_files(const RefType& ref, lua_State* L) {
  push_text_list(L, custom_autoload_scripts(ref.globalStuff->workingDirectory + "scripts/custom-autoload"));
  return 1;
}

int can_read_state(const RefType& ref, lua_State* L) {
  LM::pushboolean(L, is_state_readable(ref));
  return 1;
}

int tarnwick_log_time_interval(const RefType& ref, lua_State* L) {
  const std::string label = LM::tostring(L, 1);
  if (LM::gettop(L) < 2) raise_lua_error("tarnwick_log_time_interval needs a label and a function to call");
  // For (label, f, a, b) the top is 4, so two values go; removing the label then leaves f alone at
  // index 1.
  LM::pop(L, LM::gettop(L) - 2);  // the function is called without arguments
  LM::remove(L, 1);
  // The protected call turns an error in f into a status, so the timed action returns normally and
  // the error is raised again after it.
  const int status = log_timed_action(ref, "lua:" + label, [L] { return LM::pcall(L, 0, LM::multret, 0); });
  if (status != 0) raise_lua_error(LM::tostring(L, -1));
  // The call consumed f, the one value left, so the stack height is the result count: 2 for two
  // results, 0 for none.
  return LM::gettop(L);
}

int get_shutdown_secret_key(const RefType& ref, lua_State* L) {
  LM::pushstring(L, ref.globalStuff->shutdownSecretKey);
  return 1;
}

int get_status_info(const RefType& ref, lua_State* L) {
  push_json_value(L, getApiStatus(ref));
  return 1;
}

int get_inventory_counts(const RefType& ref, lua_State* L) {
  const auto counts = getInventoryCounts(ref);
  LM::newtable(L);
  fill_table_from_pairs<lua_Integer, lua_Integer>(L, counts);
  return 1;
}

int json_to_table(const RefType&, lua_State* L) { return json_to_table_routine(L); }

int table_to_json(const RefType&, lua_State* L) { return table_to_json_routine(L); }

int simplexmldata_to_table(const RefType&, lua_State* L) { return simplexmldata_to_table_routine(L); }

}  // namespace tarnwick
