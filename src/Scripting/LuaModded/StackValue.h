// Stack values: the value types that cross the Lua stack in both directions.
// StackValue<T> gives, for a member type T:
//   stackpush(L, v)     pushes v;
//   stackpeek(L, i)     the slot read as T, or nothing when the slot has
//                       another type (never a failure);
//   stacktype()         the Lua type that names T in argument errors.
// Further instances (JSON values, XML elements, byte strings, wide integers)
// live beside the conversions that need them (Lua/JsonXml.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "Scripting/LuaModded/Api.h"

namespace tarnwick::LuaModded {

// The unit type: "no value", pushed as nil.
using NoValue = std::monostate;

template <class T>
struct StackValue;  // only the specialisations below (and the host's) exist

template <>
struct StackValue<NoValue> {
  static void stackpush(lua_State* L, NoValue) { pushnil(L); }
  static std::optional<NoValue> stackpeek(lua_State* L, int index) {
    if (!isnil(L, index)) return std::nullopt;
    return NoValue{};
  }
  static LuaTypeTag stacktype() { return LuaTypeTag::TNIL; }
};

// A pointer: pushed as a light userdata; read from light or full userdata
// (the block address of a full one). A script can pass any userdata here, so
// a routine never dereferences such a pointer.
template <>
struct StackValue<void*> {
  static void stackpush(lua_State* L, void* p) { lua_pushlightuserdata(L, p); }
  static std::optional<void*> stackpeek(lua_State* L, int index) {
    if (!lua_isuserdata(L, index)) return std::nullopt;
    return lua_touserdata(L, index);
  }
  static LuaTypeTag stacktype() { return LuaTypeTag::TUSERDATA; }
};

// A text: its bytes, unchanged both ways. Numbers are accepted (and turned
// into strings in their slot by the library).
template <>
struct StackValue<std::string> {
  static void stackpush(lua_State* L, const std::string& text) { pushstring(L, text); }
  static std::optional<std::string> stackpeek(lua_State* L, int index) {
    if (!isstring(L, index)) return std::nullopt;
    return tobytestring(L, index);
  }
  static LuaTypeTag stacktype() { return LuaTypeTag::TSTRING; }
};

// A Bool: only true and false are accepted; nil is absent, not false.
template <>
struct StackValue<bool> {
  static void stackpush(lua_State* L, bool b) { pushboolean(L, b); }
  static std::optional<bool> stackpeek(lua_State* L, int index) {
    if (!isboolean(L, index)) return std::nullopt;
    return toboolean(L, index);
  }
  static LuaTypeTag stacktype() { return LuaTypeTag::TBOOLEAN; }
};

// A C function: any C function a script can find reads as one, so a
// routine may push it back but never calls it directly.
template <>
struct StackValue<lua_CFunction> {
  static void stackpush(lua_State* L, lua_CFunction f) { pushcfunction(L, f); }
  static std::optional<lua_CFunction> stackpeek(lua_State* L, int index) {
    if (!lua_iscfunction(L, index)) return std::nullopt;
    return lua_tocfunction(L, index);
  }
  static LuaTypeTag stacktype() { return LuaTypeTag::TFUNCTION; }
};

// The system integer is 32 bits: a number read as one keeps the low 32 bits
// of lua_tointeger (which truncates fractions toward zero).
template <>
struct StackValue<std::int32_t> {
  static void stackpush(lua_State* L, std::int32_t n) { pushinteger(L, n); }
  static std::optional<std::int32_t> stackpeek(lua_State* L, int index) {
    if (!isnumber(L, index)) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(tointeger(L, index)));
  }
  static LuaTypeTag stacktype() { return LuaTypeTag::TNUMBER; }
};

template <>
struct StackValue<lua_Integer> {
  static void stackpush(lua_State* L, lua_Integer n) { pushinteger(L, n); }
  static std::optional<lua_Integer> stackpeek(lua_State* L, int index) {
    if (!isnumber(L, index)) return std::nullopt;
    return tointeger(L, index);
  }
  static LuaTypeTag stacktype() { return LuaTypeTag::TNUMBER; }
};

// double is also lua_Number in this Lua build.
template <>
struct StackValue<double> {
  static void stackpush(lua_State* L, double n) { pushnumber(L, n); }
  static std::optional<double> stackpeek(lua_State* L, int index) {
    if (!isnumber(L, index)) return std::nullopt;
    return tonumber(L, index);
  }
  static LuaTypeTag stacktype() { return LuaTypeTag::TNUMBER; }
};
static_assert(std::is_same_v<lua_Number, double>);

template <class T>
void stackpush(lua_State* L, const T& value) {
  StackValue<T>::stackpush(L, value);
}

template <class T>
std::optional<T> stackpeek(lua_State* L, int index) {
  return StackValue<T>::stackpeek(L, index);
}

template <class T>
LuaTypeTag stacktype() {
  return StackValue<T>::stacktype();
}

}  // namespace tarnwick::LuaModded
