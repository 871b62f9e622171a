/*
 * Checks and runs a player-id lookup within one call, but splits an item lookup into a request and
 * a returned function that waits for the reply.
 */
#include "Lua/GameLookups.h"

#include <cstdint>

#include "Brelm/Api.h"
#include "Lua/GuardedNative.h"
#include "Lua/JsonXml.h"

namespace tarnwick {

namespace LM = LuaModded;

void check_player_name(const std::string& name) {
  if (name.size() > kMaxPlayerNameLength)
    raise_lua_error("get_player_id: a player name has at most " + std::to_string(kMaxPlayerNameLength) + " bytes");
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // The unsigned value matters: bytes from 128 up, as in UTF-8 names, pass instead of comparing
    // as negative.
    if (byte < 32 || byte == 127)
      raise_lua_error("get_player_id: a player name holds no control character or line break");
  }
}

int get_player_id(const RefType& ref, lua_State* L) {
  const std::string name = fetch_param<std::string>(L, 1);
  check_player_name(name);
  const std::optional<int64_t> id = getPlayerId(name, ref);
  LM::pushstring(L, id ? std::to_string(*id) : "-1");
  return 1;
}

int get_api_itemid_info(const RefType& ref, lua_State* L) {
  const std::int32_t id = fetch_param<std::int32_t>(L, 1);
  const Waiting<JsonValue> reply = getItemInfoJson(id, ref);
  // Pushed without registration, so the timing line of get_api_itemid_info covers the call that
  // starts the request, not the wait here.
  push_guarded_native(
      L, ref.globalStuff->services.console,
      [reply](lua_State* state) {
        push_json_value(state, reply());
        return 1;
      },
      "get_api_itemid_info_callback");
  return 1;
}

}  // namespace tarnwick
