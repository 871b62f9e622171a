// The native functions a page-script state receives: the common set, which
// every kind gets, then the set of the state's kind. Wrapped functions run
// inside the error wrapper and write one timing line per successful call;
// signature functions (the state access) are installed with their typed
// arguments and neither.
#pragma once

#include "Lua/GuardedNative.h"
#include "Util/UtilTypes.h"

namespace tarnwick {

// Installs the common set (17 functions), then the kind's set, as globals.
void install_function_sets(const BoundRecordPtr& bound, lua_State* L, ScriptKind kind);

}  // namespace tarnwick
