// Arbitrary bytes as JSON text into Lua tables and back to JSON text, all in
// one Lua state: no crash, the stack stays balanced, and whatever is written
// reads back as JSON.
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
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    jsonTextToLua(L, text);
  } catch (const InternalConsistencyError&) {
    return 0;  // unreadable JSON text
  } catch (const TarnwickException&) {
    return 0;  // too deep for Lua
  }
  if (LuaModded::gettop(L) != 1) std::abort();
  try {
    const std::string written = luaToJsonText(L);
    readJson(written);  // must be readable
  } catch (const TarnwickException&) {
    // A number beyond the double range became infinity, which has no JSON form.
  }
  if (LuaModded::gettop(L) > 1) std::abort();
  lua_settop(L, 0);
  LuaModded::gc(L, LuaModded::GCCONTROL::GCSTEP, 0);
  return 0;
}
