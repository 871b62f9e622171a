// The thin layer over the Lua 5.1 C API: one small operation per API call,
// with the argument and result conversions the rest of the program expects.
// Everything else reaches Lua through these operations.
//
// Texts are bytes: strings go into Lua and come back as the same bytes, with
// no locale encoding in either direction.
//
// Lua is compiled as C and raises errors with longjmp, which skips C++
// destructors. Every operation here that can raise runs under a protected
// call and comes back as a C++ failure (LuaError): metamethods run by
// gettable/settable, an invalid key given to next, and every allocation
// (pushing a string, a table or a C function, turning a number into a
// string, a collection), since a collection step that an allocation
// triggers runs the finalizers ("__gc") of scripts, and those can raise.
// Only growing the stack itself (checkstack) and opening the libraries of a
// new state can still fail unprotected, and only when memory runs out.
//
// Scripts can reach the registry, metatables and globals (the debug library
// hands them out, and a debug hook sees every function the host calls), and
// may call whatever they find with any values. So the host's helpers that
// run under a protected call are never Lua values: they run inside one
// registered C function that refuses every call but the one the host has
// just set up. What the binding must trust (that pending call, the routines
// of native functions) is kept in a record of its own per state, out of
// scripts' reach. Every state the binding works on is therefore made by
// newstate and closed by close (or by its owning handle).
#pragma once

#include <lua5.1/lua.hpp>

#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick::LuaModded {

inline constexpr int registryindex = LUA_REGISTRYINDEX;  // -10000
inline constexpr int environindex = LUA_ENVIRONINDEX;    // -10001
inline constexpr int globalsindex = LUA_GLOBALSINDEX;    // -10002
inline constexpr int multret = LUA_MULTRET;              // -1
static_assert(registryindex == -10000 && environindex == -10001 && globalsindex == -10002);

// The type of a stack slot. Ordered as listed (TNONE first, T_ENUMERROR
// last); prints as its constructor name.
enum class LuaTypeTag : int {
  TNONE = -1,
  TNIL = 0,
  TBOOLEAN = 1,
  TLIGHTUSERDATA = 2,
  TNUMBER = 3,
  TSTRING = 4,
  TTABLE = 5,
  TFUNCTION = 6,
  TUSERDATA = 7,
  TTHREAD = 8,
  T_ENUMERROR = 9,
};
// The tag of a C API type code; any unknown code gives T_ENUMERROR.
LuaTypeTag luaTypeTagFromCode(int code);
// The C API type code of a tag; T_ENUMERROR gives -2.
int luaTypeTagCode(LuaTypeTag tag);
const char* luaTypeTagName(LuaTypeTag tag);
std::ostream& operator<<(std::ostream& out, LuaTypeTag tag);

// Garbage-collector commands; the position is lua_gc's `what`.
enum class GCCONTROL : int { GCSTOP, GCRESTART, GCCOLLECT, GCCOUNT, GCCOUNTB, GCSTEP, GCSETPAUSE, GCSETSTEPMUL };
// Only 0..7 convert; anything else is an InternalConsistencyError.
GCCONTROL gcControlFromInt(int position);
GCCONTROL gcControlSucc(GCCONTROL c);  // fails after GCSETSTEPMUL
GCCONTROL gcControlPred(GCCONTROL c);  // fails before GCSTOP
const char* gcControlName(GCCONTROL c);
std::ostream& operator<<(std::ostream& out, GCCONTROL c);

// The "user error" failure of tostring/tobytestring. message() is the bare
// message; what() is the display text "user error (" + message + ")".
class LuaUserError : public std::runtime_error {
 public:
  explicit LuaUserError(const std::string& message);
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// State creation and destruction. newstate installs a panic handler that
// prints one clear line on stderr before Lua ends the process; a state that
// cannot be made is a LuaError, not a null handle. close runs every
// finalizer and then releases the routines of all native functions of the
// state, including those whose "__gc" a script took away.
lua_State* newstate();
void openlibs(lua_State* L);
void close(lua_State* L);
// The states made by newstate and not yet closed, in the whole process: a
// figure for leak checks (tests, the soak run).
long openStateCount();

// An owning handle: the deleter closes the state with close.
using LuaStatePtr = std::shared_ptr<lua_State>;
// Takes ownership of L (made by newstate, not null).
LuaStatePtr ownState(lua_State* L);
// newstate + openlibs, owned.
LuaStatePtr newOwnedState();

// Loading and calling: the library's status is returned unchanged (0
// success, 2 run time, 3 syntax, 4 memory, 5 error handler); on failure the
// error value is on top.
int loadstring(lua_State* L, std::string_view source);
// Loads the bytes as a chunk named chunkName (any bytes, NUL included).
int loadbuffer(lua_State* L, std::string_view source, const std::string& chunkName);
int pcall(lua_State* L, int nargs, int nresults, int errfunc);

// Stack.
int gettop(lua_State* L);
void pop(lua_State* L, int n);
void remove(lua_State* L, int index);
void newtable(lua_State* L);
// Makes room for n more slots; false when the stack cannot grow that far.
bool checkstack(lua_State* L, int n);

// Table access. gettable/settable honour metamethods and run them under a
// protected call: an error raised there is thrown as LuaError(message), with
// the operands popped as the plain call would pop them.
void gettable(lua_State* L, int tableIndex);
void settable(lua_State* L, int tableIndex);
// lua_next, protected in the same way. True when a key and value were pushed.
bool next(lua_State* L, int tableIndex);
// Globals are read and written raw, so a script's metatable on the globals
// table cannot run inside host code.
void getglobal(lua_State* L, const std::string& name);
void setglobal(lua_State* L, const std::string& name);

// Type tests.
LuaTypeTag gettype(lua_State* L, int index);
// lua_typename of the tag's code ("no value" for TNONE, "unknown type" for
// T_ENUMERROR).
std::string type_name(lua_State* L, LuaTypeTag tag);
bool istable(lua_State* L, int index);
bool isnil(lua_State* L, int index);
bool isboolean(lua_State* L, int index);
bool isnoneornil(lua_State* L, int index);
bool isnumber(lua_State* L, int index);
bool isstring(lua_State* L, int index);

// Reading. tostring gives the bytes up to the first NUL; tobytestring all of
// them. Both fail with LuaUserError when the slot holds neither a string nor
// a number, and both convert a number slot to a string in place.
std::string tostring(lua_State* L, int index);
std::string tobytestring(lua_State* L, int index);
// The text of an error value, which a script may raise of any type: a
// string's or number's bytes (as tobytestring); otherwise what the value's
// __tostring metamethod returns, run under a protected call, when that is a
// string; otherwise "(error object is a <type> value)" (no metamethod, a
// metamethod that fails or returns no string). Leaves the stack as it was
// apart from a number slot converted in place.
std::string errorValueText(lua_State* L, int index);
bool toboolean(lua_State* L, int index);
lua_Integer tointeger(lua_State* L, int index);
double tonumber(lua_State* L, int index);

// Pushing.
void pushnil(lua_State* L);
void pushnumber(lua_State* L, double n);
void pushinteger(lua_State* L, lua_Integer n);
void pushboolean(lua_State* L, bool b);
void pushstring(lua_State* L, std::string_view text);
void pushbytestring(lua_State* L, std::string_view bytes);
void pushcfunction(lua_State* L, lua_CFunction f);  // lua_pushcclosure with 0 upvalues

// Pushes text as the error value of a failed routine (see Native.h) and
// returns -1. Never throws: when the push itself fails, its own error value
// is on top instead.
int pushFailureText(lua_State* L, std::string_view text) noexcept;

// lua_gc with a command.
int gc(lua_State* L, GCCONTROL what, int data);

// The error value on top as a text (its bytes when it is a string or a
// number), popped. Used to turn a failed protected call into a C++ failure.
std::string popErrorText(lua_State* L);

// Pushes the C function f, made once per state and kept in the registry (an
// entry a script replaced is made again). Scripts can find it there and call
// it with any values, so f must check its arguments itself; for a helper
// that trusts its argument, use callProtectedWith instead.
void pushCachedFunction(lua_State* L, lua_CFunction f);

// Calls f under a protected call with arg as its one argument (a light
// userdata, slot 1), leaving nresults results; a raised error is thrown as
// LuaError. f never becomes a Lua value and runs for this call only, so it
// may trust arg. f must own no C++ object while it can raise.
void callProtectedWith(lua_State* L, lua_CFunction f, const void* arg, int nresults);

}  // namespace tarnwick::LuaModded
