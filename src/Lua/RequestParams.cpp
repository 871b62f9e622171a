/*
 * Turns request parameters into Lua tables and back. parse_request_param_string reads a printed
 * list and pushes it as records; read_param_table takes a script's array of tables with "key" and
 * "value" fields and returns ordered pairs, using read_string_table for each entry.
 */
#include "Lua/RequestParams.h"

#include <string>

#include "Lua/JsonXml.h"
#include "Util/Form.h"
#include "Util/PrintedNotation.h"

namespace tarnwick {

namespace LM = LuaModded;

namespace {

// Every entry of the table at the absolute index idx; keys and values must
// be strings.
Params read_string_table(lua_State* L, int idx) {
  // The order of the pairs is whatever Lua's traversal gives, so callers must look fields up by
  // name.
  Params pairs;
  if (!LM::checkstack(L, 3)) raise_lua_error("stack overflow while reading a parameter table");
  LM::pushnil(L);
  while (LM::next(L, idx)) {
    const LM::LuaTypeTag keyTag = LM::gettype(L, -2);
    const LM::LuaTypeTag valueTag = LM::gettype(L, -1);
    // Tested by type before any conversion: turning a number key into a string in place would
    // confuse the next step of the traversal.
    if (keyTag != LM::LuaTypeTag::TSTRING || valueTag != LM::LuaTypeTag::TSTRING) {
      LM::pop(L, 2);
      raise_lua_error(std::string("Table keys/values are not strings: (") + LM::luaTypeTagName(keyTag) + "," +
                      LM::luaTypeTagName(valueTag) + ")");
    }
    std::string key = LM::tobytestring(L, -2);
    std::string value = LM::tobytestring(L, -1);
    // Drops the value but leaves the key, which next needs to find the following entry.
    LM::pop(L, 1);
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

}  // namespace

int parse_request_param_string(const RefType&, lua_State* L) {
  const std::string text = fetch_param<std::string>(L, 1);
  const std::optional<Params> params = read_or_nothing<Params>(text, ReadingRules::requestParameters);
  // Unreadable text gives the script no result instead of an error.
  if (!params) return 0;
  push_param_records(L, *params);
  return 1;
}

std::optional<Params> read_param_table(lua_State* L, int k) {
  if (LM::isnoneornil(L, k)) return std::nullopt;
  if (!LM::istable(L, k))
    raise_lua_error("ERROR: param " + std::to_string(k) + " not a table parameter (" +
                    LM::luaTypeTagName(LM::gettype(L, k)) + ")");
  const int top = LM::gettop(L);
  Params params;
  try {
    // Stops at the first gap: with entries 1, 2 and 4 only the first two are read.
    for (lua_Integer i = 1;; ++i) {
      if (!LM::checkstack(L, 2)) raise_lua_error("stack overflow while reading a parameter table");
      LM::pushinteger(L, i);
      LM::gettable(L, k);
      const LM::LuaTypeTag tag = LM::gettype(L, -1);
      if (tag == LM::LuaTypeTag::TNIL || tag == LM::LuaTypeTag::TNONE) break;
      if (tag != LM::LuaTypeTag::TTABLE) raise_lua_error("Wrong types for params table");
      const Params fields = read_string_table(L, LM::gettop(L));
      const std::optional<std::string> name = firstParam(fields, "key");
      const std::optional<std::string> value = firstParam(fields, "value");
      if (!name || !value) raise_lua_error("key or value missing from param table");
      params.emplace_back(*name, *value);
      LM::pop(L, 1);
    }
  } catch (...) {
    lua_settop(L, top);
    throw;
  }
  // Removes the nil that ended the loop, so the stack is as the caller left it.
  lua_settop(L, top);
  return params;
}

}  // namespace tarnwick
