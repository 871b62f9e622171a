#include "Scripting/LuaModded/Native.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "Scripting/LuaModded/Internal.h"

namespace tarnwick::LuaModded {

namespace {

// The block of a native function object: the id of its routine in the
// state's record. Plain bytes, so Lua may free the block whether or not its
// "__gc" ever runs; the record owns the routine.
struct NativeSlot {
  std::uint64_t magic;
  std::uint64_t id;
};
static_assert(std::is_trivially_copyable_v<NativeSlot>);
static_assert(std::is_same_v<RoutineHandle, std::shared_ptr<const RawRoutine>>);
constexpr std::uint64_t kNativeSlotMagic = 0x5441524e4e415449ULL;

constexpr const char* kNotNativeFunction = "native function entry point used on a value that is not a native function";
constexpr const char* kReleasedFunction = "attempt to call a released native function";

// True when the slot holds a userdata with this state's native function
// metatable. Compares raw, so no metamethod runs.
bool hasNativeMetatable(lua_State* L, int index) noexcept {
  if (lua_type(L, index) != LUA_TUSERDATA) return false;
  if (!lua_getmetatable(L, index)) return false;
  lua_pushstring(L, kNativeFunctionMetatable);
  lua_rawget(L, LUA_REGISTRYINDEX);
  const bool same = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return same;
}

// The slot of a native function object, or null when the userdata carries
// the metatable without being one (the debug library can move metatables).
const NativeSlot* nativeSlot(lua_State* L, int index) noexcept {
  if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) != sizeof(NativeSlot)) return nullptr;
  const auto* slot = static_cast<const NativeSlot*>(lua_touserdata(L, index));
  return (slot != nullptr && slot->magic == kNativeSlotMagic) ? slot : nullptr;
}

// The routine of the native function object at index, copied so that it
// stays alive while it runs; empty when the object is no native function of
// this state or its routine was released.
RoutineHandle findRoutine(lua_State* L, int index) noexcept {
  const NativeSlot* slot = nativeSlot(L, index);
  StateRecord* record = stateRecord(L);
  if (slot == nullptr || record == nullptr) return nullptr;
  const auto found = record->routines.find(slot->id);
  return found != record->routines.end() ? found->second : nullptr;
}

// Runs under a protected call (it allocates): a new zeroed block with the
// state's native function metatable, made on first use. The registry is
// read and written raw; an entry that a script replaced by something other
// than a table is made anew (a table is used as it is).
int protectedNewNativeObject(lua_State* L) noexcept {
  void* block = lua_newuserdata(L, sizeof(NativeSlot));
  std::memset(block, 0, sizeof(NativeSlot));
  lua_pushstring(L, kNativeFunctionMetatable);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_createtable(L, 0, 2);
    lua_pushcfunction(L, nativemethod__gc);
    lua_setfield(L, -2, "__gc");
    lua_pushcfunction(L, nativemethod_call_guard);
    lua_setfield(L, -2, "__call");
    lua_pushstring(L, kNativeFunctionMetatable);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  lua_setmetatable(L, -2);
  return 1;
}

struct ArgErrorRequest {
  int position;
  const char* message;
};

// Runs inside a protected call, so luaL_argerror's jump stays inside it.
int raiseArgError(lua_State* L) noexcept {
  const auto* request = static_cast<const ArgErrorRequest*>(lua_touserdata(L, 1));
  return luaL_argerror(L, request->position, request->message);
}

// Runs the routine held by the object at slot 1. Kept apart from the guard
// so that every C++ object here is gone before the guard raises.
int callRoutine(lua_State* L, const char** failure) noexcept {
  if (!hasNativeMetatable(L, 1)) {
    *failure = kNotNativeFunction;
    return -1;
  }
  if (nativeSlot(L, 1) == nullptr) {
    *failure = kNotNativeFunction;
    return -1;
  }
  // The copy keeps the routine alive for the whole call: once the object is
  // removed from the stack, a collection inside the routine may release it.
  const RoutineHandle routine = findRoutine(L, 1);
  if (!routine) {
    *failure = kReleasedFunction;
    return -1;
  }
  lua_remove(L, 1);
  std::string text;
  try {
    return (*routine)(L);
  } catch (...) {
    text = failureText(std::current_exception());
  }
  return pushFailureText(L, text);
}

}  // namespace

std::string argumentMismatch(lua_State* L, LuaTypeTag expected, int position) {
  return type_name(L, expected) + " expected, got " + type_name(L, gettype(L, position));
}

int argerror(lua_State* L, int position, const std::string& message) {
  const ArgErrorRequest request{position, message.c_str()};
  // The error value is left on top; without room or record, nothing is.
  if (runProtected(L, raiseArgError, &request, 0, 0) < 0) return pushFailureText(L, "stack overflow");
  return -1;
}

void pushnativefunction(lua_State* L, RawRoutine routine) {
  StateRecord* record = stateRecord(L);
  if (record == nullptr) throw LuaError("the Lua state was not made by newstate");
  const std::uint64_t id = record->nextRoutineId++;
  record->routines.emplace(id, std::make_shared<const RawRoutine>(std::move(routine)));
  try {
    callProtectedWith(L, protectedNewNativeObject, nullptr, 1);
  } catch (...) {
    record->routines.erase(id);
    throw;
  }
  // No Lua call between here and the end, so no collection sees the block
  // half made (a zeroed block is no native function object).
  const NativeSlot slot{kNativeSlotMagic, id};
  std::memcpy(lua_touserdata(L, -1), &slot, sizeof slot);
}

int nativemethod__call(lua_State* L) noexcept {
  const char* failure = nullptr;
  const int count = callRoutine(L, &failure);
  if (failure != nullptr) lua_pushstring(L, failure);
  return count;
}

// Owns no C++ object, so lua_error's jump skips no destructor.
int nativemethod_call_guard(lua_State* L) noexcept {
  const int count = nativemethod__call(L);
  if (count < 0) return lua_error(L);
  return count;
}

// Owns no C++ object either. Releasing twice is harmless: the second time
// the slot is already empty.
int nativemethod__gc(lua_State* L) noexcept {
  if (!hasNativeMetatable(L, -1)) {
    lua_pushstring(L, kNotNativeFunction);
    return lua_error(L);
  }
  const NativeSlot* slot = nativeSlot(L, -1);
  StateRecord* record = stateRecord(L);
  if (slot != nullptr && record != nullptr) record->routines.erase(slot->id);
  return 0;
}

}  // namespace tarnwick::LuaModded
