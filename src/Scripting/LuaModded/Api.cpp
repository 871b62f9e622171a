#include "Scripting/LuaModded/Api.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Scripting/LuaModded/Internal.h"
#include "Util/UtilTypes.h"

namespace tarnwick::LuaModded {

namespace {

// Counted for leak checks only; nothing decides by it.
std::atomic<long> openStates{0};

constexpr const char* kTagNames[] = {"TNONE",   "TNIL",       "TBOOLEAN",  "TLIGHTUSERDATA",
                                     "TNUMBER", "TSTRING",    "TTABLE",    "TFUNCTION",
                                     "TUSERDATA", "TTHREAD",  "T_ENUMERROR"};

constexpr const char* kGcNames[] = {"GCSTOP", "GCRESTART", "GCCOLLECT", "GCCOUNT",
                                    "GCCOUNTB", "GCSTEP", "GCSETPAUSE", "GCSETSTEPMUL"};

// An unprotected error ends the process; say why on stderr first.
int panicHandler(lua_State* L) noexcept {
  const char* message = lua_tostring(L, -1);
  std::fprintf(stderr, "tarnwick: unprotected Lua error, the Lua library ends the process: %s\n",
               message ? message : "(error value is not a string)");
  std::fflush(stderr);
  return 0;
}

// A negative relative index made absolute; pseudo-indices stay as they are.
int absoluteIndex(lua_State* L, int index) {
  return (index < 0 && index > LUA_REGISTRYINDEX) ? lua_gettop(L) + index + 1 : index;
}

void needRoom(lua_State* L, int n) {
  if (!lua_checkstack(L, n)) throw LuaError("stack overflow (no room for " + std::to_string(n) + " slots)");
}

// Blocks of a state come from here; the allocator data is the state's
// record, which the allocation itself does not use.
void* hostAlloc(void* /*record*/, void* block, size_t /*oldSize*/, size_t newSize) noexcept {
  if (newSize == 0) {
    std::free(block);
    return nullptr;
  }
  return std::realloc(block, newSize);
}

}  // namespace

// One protected call of a host helper. Its address, as a light userdata, is
// the call's token: argument 1 of the trampoline.
struct ProtectedCall {
  lua_CFunction helper;
  const void* request;
  int nargs;  // the values after the token
};

StateRecord* stateRecord(lua_State* L) noexcept {
  void* record = nullptr;
  return lua_getallocf(L, &record) == hostAlloc ? static_cast<StateRecord*>(record) : nullptr;
}

namespace {

constexpr const char* kNotTheHostsCall = "a host helper may only run for the host's own call";

// The only C function through which the binding runs its helpers under a
// protected call. It is kept in the registry, where scripts can find it (and
// a debug hook sees it called), so it trusts no argument: it runs a helper
// only for the call that the host has set up, recognised by its token and
// its number of arguments, and only once. The helper then finds the
// request at slot 1 and its arguments after it; the helper is called
// directly, so it is never a Lua value itself. Owns no C++ object.
int protectedTrampoline(lua_State* L) noexcept {
  StateRecord* record = stateRecord(L);
  const ProtectedCall* call = record != nullptr ? record->armed : nullptr;
  if (call == nullptr || lua_type(L, 1) != LUA_TLIGHTUSERDATA || lua_touserdata(L, 1) != call ||
      lua_gettop(L) != call->nargs + 1) {
    lua_pushstring(L, kNotTheHostsCall);
    return lua_error(L);
  }
  record->armed = nullptr;
  lua_pushlightuserdata(L, const_cast<void*>(call->request));
  lua_replace(L, 1);
  return call->helper(L);
}

void* cacheKey(lua_CFunction f) { return reinterpret_cast<void*>(f); }

// Pushes f from the registry cache; false, with nothing pushed, when the
// entry is missing or a script replaced it.
bool pushCached(lua_State* L, lua_CFunction f) noexcept {
  lua_pushlightuserdata(L, cacheKey(f));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_tocfunction(L, -1) == f) return true;
  lua_pop(L, 1);
  return false;
}

// Takes no argument, so a script that calls it does no harm.
int protectedInstallTrampoline(lua_State* L) noexcept {
  lua_pushlightuserdata(L, cacheKey(protectedTrampoline));
  lua_pushcfunction(L, protectedTrampoline);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}

// Pushes the trampoline, made when missing. 0 on success; the library's
// status with the error value on top when it could not be made;
// kNoTrampoline with nothing pushed when a finalizer took it away at once.
int pushTrampoline(lua_State* L) noexcept {
  if (pushCached(L, protectedTrampoline)) return 0;
  // Made under a protected call, so running out of memory here is a failure
  // the caller sees, not a jump over its frames.
  const int status = lua_cpcall(L, protectedInstallTrampoline, nullptr);
  if (status != 0) return status;
  return pushCached(L, protectedTrampoline) ? 0 : kNoTrampoline;
}

}  // namespace

int runProtected(lua_State* L, lua_CFunction helper, const void* request, int nargs, int nresults) noexcept {
  StateRecord* record = stateRecord(L);
  int status = kNoRecord;
  if (record != nullptr) status = lua_checkstack(L, 2 + nresults) ? pushTrampoline(L) : kNoStackRoom;
  if (status != 0) {
    if (status > 0) lua_insert(L, -(nargs + 1));  // the error value goes below the arguments
    lua_pop(L, nargs);
    return status;
  }
  const ProtectedCall call{helper, request, nargs};
  lua_pushlightuserdata(L, const_cast<ProtectedCall*>(&call));
  lua_insert(L, -(nargs + 2));  // token below the arguments
  lua_insert(L, -(nargs + 2));  // trampoline below the token
  // A hook may run host code between here and the trampoline, which sets up
  // calls of its own; each puts back what it found.
  const ProtectedCall* const previous = record->armed;
  record->armed = &call;
  status = lua_pcall(L, nargs + 1, nresults, 0);
  record->armed = previous;
  return status;
}

namespace {

// The bodies of the protected table operations: slot 2 holds the table,
// the operands follow. Each owns no C++ object, so an error raised inside
// unwinds nothing but Lua's own frames.
int protectedGettable(lua_State* L) noexcept {  // t k -> v
  lua_gettable(L, 2);
  return 1;
}

int protectedSettable(lua_State* L) noexcept {  // t k v -> (nothing)
  lua_settable(L, 2);
  return 0;
}

int protectedNext(lua_State* L) noexcept {  // t k -> k' v' more
  const int more = lua_next(L, 2);
  if (!more) {
    lua_pushnil(L);
    lua_pushnil(L);
  }
  lua_pushboolean(L, more);
  return 3;
}

void throwOnFailure(lua_State* L, int status) {
  if (status == kNoStackRoom) throw LuaError("stack overflow (no room for a protected call)");
  if (status == kNoRecord) throw LuaError("the Lua state was not made by newstate");
  if (status == kNoTrampoline) throw LuaError("the protected call was taken away by a finalizer");
  if (status != 0) throw LuaError(popErrorText(L));
}

// Runs the table operation f on the table at tableIndex with the top nargs
// values as operands; throws on a raised error, with the operands popped.
void callProtected(lua_State* L, lua_CFunction f, int tableIndex, int nargs, int nresults) {
  tableIndex = absoluteIndex(L, tableIndex);
  needRoom(L, 1);
  lua_pushvalue(L, tableIndex);
  lua_insert(L, -(nargs + 1));
  throwOnFailure(L, runProtected(L, f, nullptr, nargs + 1, nresults));
}

// The bodies of the protected pushes. Slot 1 holds the request; each body
// owns no C++ object.
struct Bytes {
  const char* data;
  std::size_t size;
};

int protectedPushBytes(lua_State* L) noexcept {
  const auto* bytes = static_cast<const Bytes*>(lua_touserdata(L, 1));
  lua_pushlstring(L, bytes->data, bytes->size);
  return 1;
}

int protectedNewTable(lua_State* L) noexcept {
  lua_createtable(L, 0, 0);
  return 1;
}

int protectedPushCFunction(lua_State* L) noexcept {
  lua_pushcclosure(L, reinterpret_cast<lua_CFunction>(lua_touserdata(L, 1)), 0);
  return 1;
}

int protectedToString(lua_State* L) noexcept {  // number -> its string
  lua_tolstring(L, 2, nullptr);
  return 1;
}

struct GcRequest {
  int what;
  int data;
};

int protectedGc(lua_State* L) noexcept {
  const auto* request = static_cast<const GcRequest*>(lua_touserdata(L, 1));
  lua_pushinteger(L, lua_gc(L, request->what, request->data));
  return 1;
}

int protectedInstall(lua_State* L) noexcept {
  void* key = lua_touserdata(L, 1);
  lua_pushlightuserdata(L, key);
  lua_pushcfunction(L, reinterpret_cast<lua_CFunction>(key));
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}

// A number slot becomes its string, as lua_tolstring does in place, with the
// allocation under a protected call.
void numberToStringInPlace(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TNUMBER) return;
  index = absoluteIndex(L, index);
  needRoom(L, 1);
  lua_pushvalue(L, index);
  throwOnFailure(L, runProtected(L, protectedToString, nullptr, 1, 1));
  lua_replace(L, index);
}

}  // namespace

LuaTypeTag luaTypeTagFromCode(int code) {
  if (code >= -1 && code <= 8) return static_cast<LuaTypeTag>(code);
  return LuaTypeTag::T_ENUMERROR;
}

int luaTypeTagCode(LuaTypeTag tag) { return tag == LuaTypeTag::T_ENUMERROR ? -2 : static_cast<int>(tag); }

const char* luaTypeTagName(LuaTypeTag tag) {
  const int position = static_cast<int>(tag) + 1;
  return (position >= 0 && position <= 10) ? kTagNames[position] : "T_ENUMERROR";
}

std::ostream& operator<<(std::ostream& out, LuaTypeTag tag) { return out << luaTypeTagName(tag); }

GCCONTROL gcControlFromInt(int position) {
  if (position < 0 || position > 7)
    throw InternalConsistencyError("GCCONTROL out of range: " + std::to_string(position));
  return static_cast<GCCONTROL>(position);
}

GCCONTROL gcControlSucc(GCCONTROL c) { return gcControlFromInt(static_cast<int>(c) + 1); }
GCCONTROL gcControlPred(GCCONTROL c) { return gcControlFromInt(static_cast<int>(c) - 1); }
const char* gcControlName(GCCONTROL c) { return kGcNames[static_cast<int>(c)]; }
std::ostream& operator<<(std::ostream& out, GCCONTROL c) { return out << gcControlName(c); }

LuaUserError::LuaUserError(const std::string& message)
    : std::runtime_error("user error (" + message + ")"), message_(message) {}

lua_State* newstate() {
  auto record = std::make_unique<StateRecord>();
  lua_State* L = lua_newstate(hostAlloc, record.get());
  if (L == nullptr) throw LuaError("cannot create a Lua state (out of memory)");
  record.release();  // the state's from here on; close frees it
  lua_atpanic(L, panicHandler);
  openStates.fetch_add(1);
  return L;
}

void openlibs(lua_State* L) { luaL_openlibs(L); }
void close(lua_State* L) {
  // Freed after the state: its finalizers still use the record, and the
  // routines they did not release go with it.
  const std::unique_ptr<StateRecord> record(stateRecord(L));
  lua_close(L);
  openStates.fetch_sub(1);
}

long openStateCount() { return openStates.load(); }

LuaStatePtr ownState(lua_State* L) { return LuaStatePtr(L, [](lua_State* s) { close(s); }); }

LuaStatePtr newOwnedState() {
  LuaStatePtr state = ownState(newstate());
  openlibs(state.get());
  return state;
}

int loadstring(lua_State* L, std::string_view source) {
  // luaL_loadstring reads up to the first NUL, like the C string it takes.
  const std::string text(source.substr(0, source.find('\0')));
  return luaL_loadstring(L, text.c_str());
}

int loadbuffer(lua_State* L, std::string_view source, const std::string& chunkName) {
  return luaL_loadbuffer(L, source.data(), source.size(), chunkName.c_str());
}

int pcall(lua_State* L, int nargs, int nresults, int errfunc) { return lua_pcall(L, nargs, nresults, errfunc); }

int gettop(lua_State* L) { return lua_gettop(L); }
void pop(lua_State* L, int n) { lua_settop(L, -n - 1); }
void remove(lua_State* L, int index) { lua_remove(L, index); }
void newtable(lua_State* L) { throwOnFailure(L, runProtected(L, protectedNewTable, nullptr, 0, 1)); }
bool checkstack(lua_State* L, int n) { return lua_checkstack(L, n) != 0; }

void gettable(lua_State* L, int tableIndex) { callProtected(L, protectedGettable, tableIndex, 1, 1); }
void settable(lua_State* L, int tableIndex) { callProtected(L, protectedSettable, tableIndex, 2, 0); }

bool next(lua_State* L, int tableIndex) {
  callProtected(L, protectedNext, tableIndex, 1, 3);
  const bool more = lua_toboolean(L, -1) != 0;
  lua_pop(L, more ? 1 : 3);
  return more;
}

void getglobal(lua_State* L, const std::string& name) {
  pushbytestring(L, name);
  lua_rawget(L, LUA_GLOBALSINDEX);
}

void setglobal(lua_State* L, const std::string& name) {
  pushbytestring(L, name);
  lua_insert(L, -2);
  lua_rawset(L, LUA_GLOBALSINDEX);
}

LuaTypeTag gettype(lua_State* L, int index) {
  // A relative index below the bottom names no slot (Lua would read the
  // running function's own slot).
  if (index < 0 && index > LUA_REGISTRYINDEX && -index > lua_gettop(L)) return LuaTypeTag::TNONE;
  return luaTypeTagFromCode(lua_type(L, index));
}

std::string type_name(lua_State* L, LuaTypeTag tag) {
  // lua_typename indexes a table by the code; T_ENUMERROR has no entry.
  if (tag == LuaTypeTag::T_ENUMERROR) return "unknown type";
  return lua_typename(L, luaTypeTagCode(tag));
}

bool istable(lua_State* L, int index) { return gettype(L, index) == LuaTypeTag::TTABLE; }
bool isnil(lua_State* L, int index) { return gettype(L, index) == LuaTypeTag::TNIL; }
bool isboolean(lua_State* L, int index) { return gettype(L, index) == LuaTypeTag::TBOOLEAN; }
bool isnoneornil(lua_State* L, int index) { return gettype(L, index) <= LuaTypeTag::TNIL; }
bool isnumber(lua_State* L, int index) { return lua_isnumber(L, index) != 0; }
bool isstring(lua_State* L, int index) { return lua_isstring(L, index) != 0; }

std::string tostring(lua_State* L, int index) {
  if (!lua_isstring(L, index)) throw LuaUserError("bad argument #1 to 'tostring' (string expected)");
  numberToStringInPlace(L, index);
  return std::string(lua_tolstring(L, index, nullptr));
}

std::string tobytestring(lua_State* L, int index) {
  if (!lua_isstring(L, index)) throw LuaUserError("bad argument #1 to 'tobytestring' (string expected)");
  numberToStringInPlace(L, index);
  size_t length = 0;
  const char* bytes = lua_tolstring(L, index, &length);
  return std::string(bytes, length);
}

bool toboolean(lua_State* L, int index) { return lua_toboolean(L, index) != 0; }
lua_Integer tointeger(lua_State* L, int index) { return lua_tointeger(L, index); }
double tonumber(lua_State* L, int index) { return lua_tonumber(L, index); }

void pushnil(lua_State* L) { lua_pushnil(L); }
void pushnumber(lua_State* L, double n) { lua_pushnumber(L, n); }
void pushinteger(lua_State* L, lua_Integer n) { lua_pushinteger(L, n); }
void pushboolean(lua_State* L, bool b) { lua_pushboolean(L, b ? 1 : 0); }
void pushstring(lua_State* L, std::string_view text) { pushbytestring(L, text); }

void pushbytestring(lua_State* L, std::string_view bytes) {
  const Bytes request{bytes.data(), bytes.size()};
  throwOnFailure(L, runProtected(L, protectedPushBytes, &request, 0, 1));
}

void pushcfunction(lua_State* L, lua_CFunction f) {
  throwOnFailure(L, runProtected(L, protectedPushCFunction, cacheKey(f), 0, 1));
}

int pushFailureText(lua_State* L, std::string_view text) noexcept {
  // On failure the push's own error value is on top instead; without any
  // stack room nothing is pushed and whatever is on top is raised.
  const Bytes request{text.data(), text.size()};
  runProtected(L, protectedPushBytes, &request, 0, 1);
  return -1;
}

int gc(lua_State* L, GCCONTROL what, int data) {
  const GcRequest request{static_cast<int>(what), data};
  throwOnFailure(L, runProtected(L, protectedGc, &request, 0, 1));
  const int result = static_cast<int>(lua_tointeger(L, -1));
  lua_pop(L, 1);
  return result;
}

namespace {

// Slot 2: an error value that is no text. Leaves what its __tostring
// metamethod returned, or nil when it has none. Owns no C++ object.
int protectedMetaToString(lua_State* L) noexcept {
  if (!luaL_callmeta(L, 2, "__tostring")) lua_pushnil(L);
  return 1;
}

std::string errorObjectText(lua_State* L, int index) {
  return std::string("(error object is a ") + luaL_typename(L, index) + " value)";
}

}  // namespace

std::string errorValueText(lua_State* L, int index) {
  index = absoluteIndex(L, index);
  if (lua_isstring(L, index)) return tobytestring(L, index);
  std::string text = errorObjectText(L, index);
  if (!lua_checkstack(L, 1)) return text;
  lua_pushvalue(L, index);
  const int status = runProtected(L, protectedMetaToString, nullptr, 1, 1);
  if (status == 0 && lua_type(L, -1) == LUA_TSTRING) {
    size_t length = 0;
    const char* bytes = lua_tolstring(L, -1, &length);
    text.assign(bytes, length);
  }
  // On success the result, on a raised error its value; the negative
  // statuses leave nothing.
  if (status >= 0) lua_pop(L, 1);
  return text;
}

void callProtectedWith(lua_State* L, lua_CFunction f, const void* arg, int nresults) {
  throwOnFailure(L, runProtected(L, f, arg, 0, nresults));
}

std::string popErrorText(lua_State* L) {
  std::string text;
  if (lua_type(L, -1) == LUA_TNUMBER) {
    // Formatted here: converting the slot would allocate inside Lua.
    char digits[64];
    std::snprintf(digits, sizeof digits, LUA_NUMBER_FMT, lua_tonumber(L, -1));
    text = digits;
  } else if (lua_isstring(L, -1)) {
    size_t length = 0;
    const char* bytes = lua_tolstring(L, -1, &length);
    text.assign(bytes, length);
  } else {
    text = errorObjectText(L, -1);
  }
  lua_pop(L, 1);
  return text;
}

void pushCachedFunction(lua_State* L, lua_CFunction f) {
  needRoom(L, 1);
  if (pushCached(L, f)) return;
  throwOnFailure(L, runProtected(L, protectedInstall, cacheKey(f), 0, 0));
  if (!pushCached(L, f)) throw LuaError("the cached function was taken away by a finalizer");
}

}  // namespace tarnwick::LuaModded
