// Internals of the binding, shared by its sources: the binding's own record
// of each Lua state, and the protected call of host helpers.
//
// Scripts can reach the registry, metatables and globals, so nothing the
// binding must be able to trust is kept there. It is kept here instead: the
// record lives in the state's allocator data (lua_newstate's `ud`), which
// Lua hands to no script. newstate makes it, close frees it after the state.
#pragma once

#include <lua5.1/lua.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

namespace tarnwick::LuaModded {

struct ProtectedCall;  // one protected call of a host helper (Api.cpp)

// The routine behind a native function object (RawRoutine of Native.h).
using RoutineHandle = std::shared_ptr<const std::function<int(lua_State*)>>;

struct StateRecord {
  // The protected call that the host has set up and whose helper has not
  // started yet; null otherwise. Only that call may run its helper.
  const ProtectedCall* armed = nullptr;
  // The routines of the native function objects made for this state, by
  // their objects' ids. "__gc" removes one; whatever is left when the state
  // closes is released with the record, whatever a script did to the
  // metatable. Ids are never reused, so a released routine stays gone.
  std::uint64_t nextRoutineId = 1;
  std::unordered_map<std::uint64_t, RoutineHandle> routines;
};

// The record of L (any thread of the state), or null when the state was not
// made by newstate.
StateRecord* stateRecord(lua_State* L) noexcept;

// Runs helper under a protected call with the request at slot 1 and the top
// nargs values after it, through the binding's one registered trampoline:
// the helper itself is never a Lua value and runs only for this call, so it
// may trust its request. It must own no C++ object while it can raise.
// Returns 0 with the nresults results in place of the arguments. Otherwise
// the arguments are gone and either the error value is on top (the
// library's status, above 0) or nothing was pushed (the statuses below).
int runProtected(lua_State* L, lua_CFunction helper, const void* request, int nargs, int nresults) noexcept;
inline constexpr int kNoStackRoom = -1;   // no stack room for the call
inline constexpr int kNoRecord = -2;      // a state not made by newstate
inline constexpr int kNoTrampoline = -3;  // a finalizer took the trampoline away at once

}  // namespace tarnwick::LuaModded
