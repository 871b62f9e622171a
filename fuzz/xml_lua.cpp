// Arbitrary bytes as an XML document into a Lua table: no crash, and the
// stack stays balanced.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Lua/JsonXml.h"

namespace {

lua_State* sharedState() {
  static tarnwick::LuaModded::LuaStatePtr state = tarnwick::LuaModded::newOwnedState();
  return state.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  lua_State* L = sharedState();
  try {
    xmlTextToLua(L, std::string_view(reinterpret_cast<const char*>(data), size));
    if (LuaModded::gettop(L) != 1 || !LuaModded::istable(L, 1)) std::abort();
  } catch (const InternalConsistencyError&) {
    // unreadable document
  } catch (const TarnwickException&) {
    // too deep for Lua
  }
  lua_settop(L, 0);
  LuaModded::gc(L, LuaModded::GCCONTROL::GCSTEP, 0);
  return 0;
}
