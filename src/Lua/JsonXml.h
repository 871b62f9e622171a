// JSON values and XML elements in Lua, the stack values the script host adds
// to the binding's own, the routines with which native functions read
// their arguments and report their failures, and small table builders.
//
// Shapes in Lua:
//   JSON null -> nil (a hole in an array, an absent member in an object);
//   boolean -> boolean; number -> number (nearest double); string -> string
//   (its bytes); array -> table with keys 1..n; object -> table with one
//   string key per member (a repeated name keeps the later value).
//   XML element -> {name = "p:local", text = direct character data,
//   children = {child tables in order}}; attributes are not carried.
// Back to JSON (lua_to_json_value): nil -> null, boolean, number (exact
// value of the double; infinity and NaN fail), string (bytes up to the first
// NUL), table -> array when t[1] is not nil or the table is empty (t[1] ..
// t[n] up to the first nil), else object (every key must be a string).
//
// Nested values deeper than kLuaConversionMaxDepth fail with a LuaError, and
// so does a table that contains itself; stack room is made per level.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Scripting/LuaModded.h"
#include "Util/Json.h"
#include "Util/UtilTypes.h"
#include "Util/Xml.h"

namespace tarnwick {

inline constexpr int kLuaConversionMaxDepth = 200;

// An integer of any size (within 128 bits here); it crosses into Lua as its
// low 32 bits, the width of the system's integers there.
struct BigInteger {
  __int128 value = 0;
  bool operator==(const BigInteger&) const = default;
};

// Bytes that cross the stack unchanged both ways.
struct ByteString {
  std::string bytes;
  bool operator==(const ByteString&) const = default;
};

// Raises the LuaError case of TarnwickException with the message.
[[noreturn]] void raise_lua_error(const std::string& message);

// Pushes the Lua shape of the value; the stack grows by one. Runs under a
// protected call: any Lua error inside (no memory, too deep) is thrown as a
// LuaError with nothing pushed.
void push_json_value(lua_State* L, const JsonValue& value);
void push_xml_element(lua_State* L, const XmlElement& element);

// Converts the value on top and pops it. On failure (a LuaError with the
// reason) the stack is as it was.
JsonValue lua_to_json_value(lua_State* L);
// The table on top as an array or as an object; the table stays on top.
JsonValue lua_table_to_json_array(lua_State* L);
JsonValue lua_table_to_json_object(lua_State* L);

// For each (key, value) pair in order: t[key] = value, into the table on
// top (which stays there). K and V name the stack value instances.
template <class K, class V, class Pairs>
void fill_table_from_pairs(lua_State* L, const Pairs& pairs) {
  for (const auto& [key, value] : pairs) {
    if (!LuaModded::checkstack(L, 2)) raise_lua_error("stack overflow while filling a table");
    LuaModded::stackpush<K>(L, key);
    LuaModded::stackpush<V>(L, value);
    LuaModded::settable(L, -3);
  }
}

// A new table holding the texts' bytes at 1, 2, 3 ...
void push_text_list(lua_State* L, const std::vector<std::string>& texts);

// t[name] = the bytes, into the table on top (which stays there).
void set_text_field(lua_State* L, std::string_view name, std::string_view bytes);

// A field of a record table: its name and its bytes.
using TextField = std::pair<std::string_view, std::string_view>;

// A new table with t[name] = bytes for each field in turn, built in one
// protected call (as newtable and set_text_field per field would build it,
// in the same order, so that a script iterates it in the same order).
void push_text_record(lua_State* L, std::span<const TextField> fields);

// A new table holding, at 1, 2, 3 ..., one table {key = name, value =
// value} per parameter, built in one protected call.
void push_param_records(lua_State* L, std::span<const std::pair<std::string, std::string>> params);

// Argument k of a native function read as T; "Wrong paramater " + k when it
// does not fit.
template <class T>
T fetch_param(lua_State* L, int k) {
  std::optional<T> value = LuaModded::stackpeek<T>(L, k);
  if (!value) raise_lua_error("Wrong paramater " + std::to_string(k));
  return std::move(*value);
}

// The script functions' conversions. jsonTextToLua and xmlTextToLua push one
// table; an unreadable text is an InternalConsistencyError. luaToJsonText
// converts and pops the value on top and gives the compact JSON text.
void jsonTextToLua(lua_State* L, std::string_view text);
std::string luaToJsonText(lua_State* L);
void xmlTextToLua(lua_State* L, std::string_view text);

// The script functions json_to_table(text), table_to_json(value: the last
// argument) and simplexmldata_to_table(text) as raw routines (one result
// each), shared by the page scripts' function set and the batch scripts.
int json_to_table_routine(lua_State* L);
int table_to_json_routine(lua_State* L);
int simplexmldata_to_table_routine(lua_State* L);

}  // namespace tarnwick

namespace tarnwick::LuaModded {

template <>
struct StackValue<BigInteger> {
  static void stackpush(lua_State* L, const BigInteger& n) {
    pushinteger(L, static_cast<std::int32_t>(static_cast<std::uint32_t>(n.value)));
  }
  static std::optional<BigInteger> stackpeek(lua_State* L, int index) {
    if (!isnumber(L, index)) return std::nullopt;
    return BigInteger{tointeger(L, index)};
  }
  static LuaTypeTag stacktype() { return LuaTypeTag::TNUMBER; }
};

template <>
struct StackValue<ByteString> {
  static void stackpush(lua_State* L, const ByteString& s) { pushbytestring(L, s.bytes); }
  static std::optional<ByteString> stackpeek(lua_State* L, int index) {
    if (!isstring(L, index)) return std::nullopt;
    return ByteString{tobytestring(L, index)};
  }
  static LuaTypeTag stacktype() { return LuaTypeTag::TSTRING; }
};

template <>
struct StackValue<JsonValue> {
  static void stackpush(lua_State* L, const JsonValue& v) { push_json_value(L, v); }
  static std::optional<JsonValue> stackpeek(lua_State*, int) {
    raise_lua_error("ERROR: Attempting to peek a jsvalue from Lua");
  }
  static LuaTypeTag stacktype() { return LuaTypeTag::TTABLE; }
};

template <>
struct StackValue<XmlElement> {
  static void stackpush(lua_State* L, const XmlElement& e) { push_xml_element(L, e); }
  static std::optional<XmlElement> stackpeek(lua_State*, int) {
    raise_lua_error("ERROR: Attempting to peek an Element from Lua");
  }
  static LuaTypeTag stacktype() { return LuaTypeTag::TTABLE; }
};

}  // namespace tarnwick::LuaModded
