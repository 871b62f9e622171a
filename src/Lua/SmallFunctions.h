// The small script functions: the character's data from the game's API
// status, the custom autoload scripts, whether the state is readable, the
// shutdown key, a timing wrapper for script code, and the entry points of
// the JSON and XML conversions. Each is a wrapped routine (FunctionSets.h):
// it reads its arguments from the stack, pushes its results and returns
// their count.
#pragma once

#include "Records/Records.h"
#include "Scripting/LuaModded.h"

namespace tarnwick {

int get_character_name(const RefType& ref, lua_State* L);
// The ".lua" entries of <working directory>scripts/custom-autoload, in
// directory order, as a list.
int list_custom_autoload_script_files(const RefType& ref, lua_State* L);
int can_read_state(const RefType& ref, lua_State* L);
// (label, f, ...): calls f with no arguments as the timed action
// "lua:" + label and returns all its results; arguments after f are
// dropped. An error raised by f fails the call with its text; a call
// without f fails.
int tarnwick_log_time_interval(const RefType& ref, lua_State* L);
int get_shutdown_secret_key(const RefType& ref, lua_State* L);
int get_status_info(const RefType& ref, lua_State* L);
int get_inventory_counts(const RefType& ref, lua_State* L);
int json_to_table(const RefType& ref, lua_State* L);
// Converts the value on top of the stack (the last argument).
int table_to_json(const RefType& ref, lua_State* L);
int simplexmldata_to_table(const RefType& ref, lua_State* L);

}  // namespace tarnwick
