// The data-file functions of the common set: get_recipes (the digested
// recipes file unchanged), get_fallback_choicespoilers and
// get_pulverize_groups (printed-notation files as nested tables), each
// reading its file below cache/data/ at every call. Wrapped routines
// (FunctionSets.h).
#pragma once

#include "Brelm/Records.h"
#include "Scripting/LuaModded.h"

namespace tarnwick {

int get_recipes(const RefType& ref, lua_State* L);
int get_fallback_choicespoilers(const RefType& ref, lua_State* L);
int get_pulverize_groups(const RefType& ref, lua_State* L);

}  // namespace tarnwick
