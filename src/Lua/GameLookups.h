// Game lookups for scripts: a player's id from the "/whois" chat command,
// and an item's data from the game's JSON API.
#pragma once

#include <string>

#include "Records/Records.h"
#include "Scripting/LuaModded.h"

namespace tarnwick {

inline constexpr std::size_t kMaxPlayerNameLength = 64;

// Fails (LuaError) for a name that could not be a player name and would
// change the chat command it is sent in: a control character or line
// break, or more than kMaxPlayerNameLength bytes.
void check_player_name(const std::string& name);

// get_player_id(name): the id's decimal digits, or "-1" when the game
// server names no (single) player; always a string.
int get_player_id(const RefType& ref, lua_State* L);

// get_api_itemid_info(id): starts the item request and returns a function
// (guarded as "get_api_itemid_info_callback") that waits for the reply and
// returns the item as a table. The function may be called any number of
// times and gives the same item, or the same failure, each time.
int get_api_itemid_info(const RefType& ref, lua_State* L);

}  // namespace tarnwick
