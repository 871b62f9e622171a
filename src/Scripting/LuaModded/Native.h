// Native functions in Lua: routines of the program offered to scripts as
// callable values.
//
// A native function object is a full userdata whose block names its routine
// in the state's own record, with the registry metatable
// "NativeImportedFunction" ("__call" runs it, "__gc" releases it). Arguments
// are checked by type before the routine runs; every native function gives
// exactly one value back; every failure becomes a Lua error whose value is a
// text.
//
// Crash-proofing: the routine is held for the whole call even when the script
// drops its last reference meanwhile; "__call" and "__gc" check the
// metatable and the block before using it, and find the routine only through
// the record; a released object raises a Lua error when called; closing the
// state releases every routine still in the record, whatever a script did to
// the metatable or the registry; no C++ exception crosses a Lua frame, and
// Lua errors are raised only from frames that own no C++ objects.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "Scripting/LuaModded/StackValue.h"
#include "Util/UtilTypes.h"

namespace tarnwick::LuaModded {

inline constexpr const char* kNativeFunctionMetatable = "NativeImportedFunction";

// A raw routine returns how many results it left on top, or a negative count
// with the error value on top. A C++ exception escaping it becomes a Lua
// error carrying the failure's display text.
using RawRoutine = std::function<int(lua_State*)>;

// Pushes a new native function object for the routine. Where a script put
// something other than a table under "NativeImportedFunction" in the
// registry, a new metatable takes its place.
void pushnativefunction(lua_State* L, RawRoutine routine);

// Leaves "bad argument #<position> to '?' (<message>)" on top (raised and
// caught inside a protected call) and returns -1.
int argerror(lua_State* L, int position, const std::string& message);

// The C entry points of native function objects. nativemethod__call returns
// the routine's count (negative with the error value on top);
// nativemethod_call_guard, the metatable's "__call", raises that error;
// nativemethod__gc, the metatable's "__gc", releases the routine once.
int nativemethod__call(lua_State* L) noexcept;
int nativemethod_call_guard(lua_State* L) noexcept;
int nativemethod__gc(lua_State* L) noexcept;

// The message of an argument that does not fit: "<expected> expected, got <actual>".
std::string argumentMismatch(lua_State* L, LuaTypeTag expected, int position);

// LuaImport<R(A1, ..., An)>: a signature offered to Lua. importfromarg reads
// the arguments from position k on (the first one that does not fit stops
// the reading and nothing runs), runs f and pushes its one result (nil for
// void or NoValue); arguments beyond the signature are never looked at.
template <class Signature>
struct LuaImport;

template <class R>
struct LuaImport<R()> {
  template <class F>
  static int importfromarg(int /*k*/, const F& f, lua_State* L) {
    if constexpr (std::is_void_v<R>) {
      f();
      pushnil(L);
    } else {
      stackpush<std::decay_t<R>>(L, f());
    }
    return 1;
  }
  static int importargerror(int k, const std::string& message, lua_State* L) { return argerror(L, k, message); }
};

template <class R, class A, class... Rest>
struct LuaImport<R(A, Rest...)> {
  template <class F>
  static int importfromarg(int k, const F& f, lua_State* L) {
    using V = std::decay_t<A>;
    std::optional<V> value = StackValue<V>::stackpeek(L, k);
    if (!value) return importargerror(k, argumentMismatch(L, StackValue<V>::stacktype(), k), L);
    auto applied = [&f, &value](Rest... rest) -> R { return f(std::move(*value), std::forward<Rest>(rest)...); };
    return LuaImport<R(Rest...)>::importfromarg(k + 1, applied, L);
  }
  static int importargerror(int k, const std::string& message, lua_State* L) {
    return LuaImport<R(Rest...)>::importargerror(k, message, L);
  }
};

// The signature of a function object, lambda or function pointer.
template <class T>
struct SignatureOf : SignatureOf<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct SignatureOf<R (C::*)(A...) const> {
  using type = R(A...);
};
template <class C, class R, class... A>
struct SignatureOf<R (C::*)(A...)> {
  using type = R(A...);
};
template <class R, class... A>
struct SignatureOf<R (*)(A...)> {
  using type = R(A...);
};

// The raw routine of f: checks the arguments, runs f, and turns any failure
// into the error marker with the failure's display text on top.
template <class F>
RawRoutine importRoutine(F f) {
  using Signature = typename SignatureOf<std::decay_t<F>>::type;
  return [f = std::move(f)](lua_State* L) -> int {
    std::string failure;
    try {
      return LuaImport<Signature>::importfromarg(1, f, L);
    } catch (...) {
      failure = failureText(std::current_exception());
    }
    return pushFailureText(L, failure);
  };
}

// Pushes a native function object for f.
template <class F>
void pushimport(lua_State* L, F f) {
  pushnativefunction(L, importRoutine(std::move(f)));
}

// Makes f callable from Lua under the global name (set raw).
template <class F>
void registernativefunction(lua_State* L, const std::string& name, F f) {
  pushimport(L, std::move(f));
  setglobal(L, name);
}

}  // namespace tarnwick::LuaModded
