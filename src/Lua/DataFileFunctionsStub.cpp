// Stand-in until the data-file functions are built: each call fails with a
// script error the script can catch.
#include "Lua/DataFileFunctions.h"

#include "Lua/JsonXml.h"

namespace tarnwick {

namespace {
[[noreturn]] void notBuilt() { raise_lua_error("the data-file functions are not built yet"); }
}  // namespace

int get_recipes(const RefType&, lua_State*) { notBuilt(); }
int get_fallback_choicespoilers(const RefType&, lua_State*) { notBuilt(); }
int get_pulverize_groups(const RefType&, lua_State*) { notBuilt(); }

}  // namespace tarnwick
