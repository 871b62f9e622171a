/*
 * Exercises the C++ binding over the Lua C API, from type tags and collector controls to stack
 * slots, conversions, table access, calls and state ownership. Most tests put values on the stack
 * of a prepared state, call one wrapper, and check both its result and the stack height, since a
 * wrapper that leaves an extra value or takes one too many would shift the slots of its callers.
 * Errors raised inside Lua are expected back either as status codes or as C++ exceptions. The last
 * tests deal with states made outside the binding and with shared ownership.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "Scripting/LuaTestSupport.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

using namespace LuaModded;
using testing::LuaStateTest;
using Tag = LuaTypeTag;

// Codes without a tag of their own collapse into T_ENUMERROR, which turns back into -2, so the
// round trip is not exact for them: 1000 becomes T_ENUMERROR and then -2, and so does 9.
TEST(LuaTypeTag, CodesNamesAndOrder) {
  const struct {
    int code;
    Tag tag;
    const char* name;
    int back;
  } cases[] = {
      {-1, Tag::TNONE, "TNONE", -1},          {0, Tag::TNIL, "TNIL", 0},
      {1, Tag::TBOOLEAN, "TBOOLEAN", 1},      {2, Tag::TLIGHTUSERDATA, "TLIGHTUSERDATA", 2},
      {3, Tag::TNUMBER, "TNUMBER", 3},        {4, Tag::TSTRING, "TSTRING", 4},
      {5, Tag::TTABLE, "TTABLE", 5},          {6, Tag::TFUNCTION, "TFUNCTION", 6},
      {7, Tag::TUSERDATA, "TUSERDATA", 7},    {8, Tag::TTHREAD, "TTHREAD", 8},
      {9, Tag::T_ENUMERROR, "T_ENUMERROR", -2}, {-2, Tag::T_ENUMERROR, "T_ENUMERROR", -2},
      {1000, Tag::T_ENUMERROR, "T_ENUMERROR", -2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(luaTypeTagFromCode(c.code), c.tag) << c.code;
    EXPECT_EQ(luaTypeTagCode(c.tag), c.back) << c.code;
    std::ostringstream printed;
    printed << c.tag;
    EXPECT_EQ(printed.str(), c.name);
  }
  EXPECT_LT(Tag::TNONE, Tag::TNIL);
  // Tags compare by position, not by code: T_ENUMERROR has the code -2 but sorts after TTHREAD.
  EXPECT_LT(Tag::TTHREAD, Tag::T_ENUMERROR);
  EXPECT_LT(Tag::TNONE, Tag::T_ENUMERROR);
}

TEST(GCCONTROL, PositionsAndBounds) {
  for (int i = 0; i <= 7; ++i) EXPECT_EQ(static_cast<int>(gcControlFromInt(i)), i);
  EXPECT_EQ(std::string(gcControlName(GCCONTROL::GCSETSTEPMUL)), "GCSETSTEPMUL");
  EXPECT_EQ(gcControlSucc(GCCONTROL::GCSTOP), GCCONTROL::GCRESTART);
  // Positions run from 0 to 7. Stepping past either end fails instead of wrapping around.
  EXPECT_THROW(gcControlFromInt(8), InternalConsistencyError);
  EXPECT_THROW(gcControlFromInt(-1), InternalConsistencyError);
  EXPECT_THROW(gcControlSucc(GCCONTROL::GCSETSTEPMUL), InternalConsistencyError);
  EXPECT_THROW(gcControlPred(GCCONTROL::GCSTOP), InternalConsistencyError);
}

TEST(LuaModdedPanic, PrintsAClearLineBeforeTheProcessEnds) {
  // The statement runs in a child process, so its end does not stop the test run. lua_error has no
  // protected call around it here, which sends Lua to its panic handler, and the pattern is
  // matched against what the child wrote to stderr.
  EXPECT_DEATH(
      {
        lua_State* L = newstate();
        pushstring(L, "boom at top level");
        lua_error(L);
      },
      "unprotected Lua error.*boom at top level");
}

using LuaModdedApi = LuaStateTest;

TEST_F(LuaModdedApi, TypeTestsOfSlots) {
  // The eight results fill slots 1 to 8 and the light userdata becomes slot 9, so index 10 lies
  // above the top and reads as TNONE. The number 12 and the string '12' each pass both isnumber
  // and isstring, because these ask whether a value converts, not what type it has.
  ASSERT_EQ(run("return nil, true, 12, '12', {}, print, coroutine.create(function() end), io.stdout", 8).status, 0);
  lua_pushlightuserdata(L, this);
  const struct {
    int index;
    Tag tag;
    bool isnumber, isstring, isnoneornil;
    const char* typeName;
  } cases[] = {
      {1, Tag::TNIL, false, false, true, "nil"},         {2, Tag::TBOOLEAN, false, false, false, "boolean"},
      {3, Tag::TNUMBER, true, true, false, "number"},    {4, Tag::TSTRING, true, true, false, "string"},
      {5, Tag::TTABLE, false, false, false, "table"},    {6, Tag::TFUNCTION, false, false, false, "function"},
      {7, Tag::TTHREAD, false, false, false, "thread"},  {8, Tag::TUSERDATA, false, false, false, "userdata"},
      {9, Tag::TLIGHTUSERDATA, false, false, false, "userdata"},
      {10, Tag::TNONE, false, false, true, "no value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gettype(L, c.index), c.tag) << c.index;
    EXPECT_EQ(isnumber(L, c.index), c.isnumber) << c.index;
    EXPECT_EQ(isstring(L, c.index), c.isstring) << c.index;
    EXPECT_EQ(isnoneornil(L, c.index), c.isnoneornil) << c.index;
    EXPECT_EQ(istable(L, c.index), c.tag == Tag::TTABLE) << c.index;
    EXPECT_EQ(type_name(L, c.tag), c.typeName) << c.index;
  }
  EXPECT_EQ(type_name(L, Tag::T_ENUMERROR), "unknown type");
}

TEST_F(LuaModdedApi, TostringAndTobytestring) {
  pushinteger(L, 12);
  EXPECT_EQ(tostring(L, -1), "12");
  EXPECT_EQ(gettype(L, -1), Tag::TSTRING);  // converted in place
  // tostring stops at the first zero byte and gives "ab"; tobytestring keeps the full five bytes.
  pushbytestring(L, std::string("ab\0cd", 5));
  EXPECT_EQ(tostring(L, -1), "ab");
  EXPECT_EQ(tobytestring(L, -1), std::string("ab\0cd", 5));
  // Bytes above 127 pass unchanged both ways.
  pushstring(L, "\xC3\xA9\xFF");
  EXPECT_EQ(tostring(L, -1), "\xC3\xA9\xFF");
  EXPECT_EQ(lua_objlen(L, -1), 3u);

  run("return nil, false, {}", 3);
  // Indices -3 to -1 reach nil, false and the table in turn. This works because a failed read
  // neither pushes nor pops, so the negative indices keep their meaning between rounds.
  for (int index = -3; index <= -1; ++index) {
    try {
      tostring(L, index);
      ADD_FAILURE() << "tostring did not fail";
    } catch (const LuaUserError& e) {
      EXPECT_EQ(e.message(), "bad argument #1 to 'tostring' (string expected)");
      EXPECT_STREQ(e.what(), "user error (bad argument #1 to 'tostring' (string expected))");
    }
    try {
      tobytestring(L, index);
      ADD_FAILURE() << "tobytestring did not fail";
    } catch (const LuaUserError& e) {
      EXPECT_EQ(e.message(), "bad argument #1 to 'tobytestring' (string expected)");
    }
  }
  EXPECT_EQ(gettype(L, -1), Tag::TTABLE);  // the failed read left the slot alone
}

TEST_F(LuaModdedApi, NumberConversions) {
  // Fractions are cut toward zero, so -2.9 gives -2 and not -3. Numeric strings convert, '1e3' to
  // 1000, while 'x' gives 0 and cannot be told from a real zero by the result. The 2^40 case needs
  // an integer type wider than 32 bits.
  const struct {
    const char* source;
    lua_Integer integer;
    double number;
  } cases[] = {
      {"return 2.9", 2, 2.9}, {"return -2.9", -2, -2.9}, {"return '7'", 7, 7},
      {"return 'x'", 0, 0},   {"return '1e3'", 1000, 1000}, {"return 2^40", lua_Integer{1} << 40, 1099511627776.0},
  };
  for (const auto& c : cases) {
    run(c.source, 1);
    EXPECT_EQ(tointeger(L, -1), c.integer) << c.source;
    EXPECT_EQ(tonumber(L, -1), c.number) << c.source;
    pop(L, 1);
  }
  pushboolean(L, true);
  pushboolean(L, false);
  EXPECT_TRUE(toboolean(L, -2));
  EXPECT_FALSE(toboolean(L, -1));
  // Index 99 is above the top; an empty slot counts as false.
  EXPECT_FALSE(toboolean(L, 99));
}

TEST_F(LuaModdedApi, StackOperations) {
  pushnil(L);
  pushnumber(L, 1.5);
  pushinteger(L, 3);
  pop(L, 0);
  EXPECT_EQ(gettop(L), 3);
  remove(L, 1);
  EXPECT_EQ(gettop(L), 2);
  EXPECT_EQ(tonumber(L, 1), 1.5);
  pop(L, 2);
  EXPECT_EQ(gettop(L), 0);

  newtable(L);
  pushstring(L, "k");
  pushstring(L, "v");
  settable(L, -3);
  // A nil key starts the traversal. Each successful next replaces the key with the next key and
  // its value, so popping just the value leaves the key in place for the following call.
  pushnil(L);
  ASSERT_TRUE(next(L, -2));
  EXPECT_EQ(tostring(L, -2), "k");
  EXPECT_EQ(tostring(L, -1), "v");
  pop(L, 1);
  EXPECT_FALSE(next(L, -2));  // after the last key: nothing pushed
  EXPECT_EQ(gettop(L), 1);
  pushstring(L, "k");
  gettable(L, -2);
  EXPECT_EQ(tostring(L, -1), "v");
}

TEST_F(LuaModdedApi, LoadAndCallStatuses) {
  EXPECT_EQ(loadstring(L, "return 1 +"), LUA_ERRSYNTAX);
  pop(L, 1);
  // Level 0 keeps error from putting the source position before the message, so the text can be
  // compared exactly.
  ASSERT_EQ(loadstring(L, "error('x', 0)"), 0);
  EXPECT_EQ(pcall(L, 0, 0, 0), LUA_ERRRUN);
  EXPECT_EQ(tostring(L, -1), "x");
  pop(L, 1);
  // Error values that are numbers or other values read as text.
  EXPECT_EQ(run("error(2.5, 0)").error, "2.5");
  EXPECT_EQ(run("error({})").error, "(error object is a table value)");
  ASSERT_EQ(loadstring(L, "return 1, 2"), 0);
  ASSERT_EQ(pcall(L, 0, multret, 0), 0);
  EXPECT_EQ(gettop(L), 2);
}

// Metamethods run by host-side table access cannot jump over host frames:
// they come back as a C++ failure with the stack as the plain call leaves it.
TEST_F(LuaModdedApi, RaisingMetamethodsBecomeFailures) {
  ASSERT_EQ(run("t = setmetatable({}, {__index = function() error('no read', 0) end,"
                "                      __newindex = function() error('no write', 0) end})")
                .status,
            0);
  lua_getfield(L, LUA_GLOBALSINDEX, "t");
  pushstring(L, "k");
  try {
    gettable(L, 1);
    ADD_FAILURE();
  } catch (const TarnwickException& e) {
    EXPECT_EQ(e.display(), "Lua error: no read");
  }
  // The key was consumed and the error text was not left behind, so just the table remains. The
  // checks after settable and next expect the same.
  EXPECT_EQ(gettop(L), 1);
  pushstring(L, "k");
  pushstring(L, "v");
  EXPECT_THROW(settable(L, 1), TarnwickException);
  EXPECT_EQ(gettop(L), 1);
  pushstring(L, "not a key of t");
  EXPECT_THROW(next(L, 1), TarnwickException);  // invalid key to 'next'
  EXPECT_EQ(gettop(L), 1);
}

TEST_F(LuaModdedApi, HostGlobalsAreRaw) {
  // Both traps would raise if the host went through the metatable of _G. A missing global reads as
  // nil instead, and setting "g" succeeds although it is new.
  ASSERT_EQ(run("setmetatable(_G, {__index = function() error('read trap', 0) end,"
                "                  __newindex = function() error('write trap', 0) end})")
                .status,
            0);
  getglobal(L, "missing");
  EXPECT_TRUE(isnil(L, -1));
  pushstring(L, "\xC3\xA9 value");
  setglobal(L, "g");
  EXPECT_EQ(gettop(L), 1);
  getglobal(L, "g");
  EXPECT_EQ(tostring(L, -1), "\xC3\xA9 value");
}

// The binding keeps its own record of each state it makes; on a state made
// elsewhere its protected operations fail clearly instead of guessing.
TEST(LuaModdedForeignState, ProtectedOperationsAreRefused) {
  lua_State* L = luaL_newstate();
  ASSERT_NE(L, nullptr);
  const std::function<void()> operations[] = {
      [L] { pushstring(L, "x"); },
      [L] { newtable(L); },
      [L] { gc(L, GCCONTROL::GCCOUNT, 0); },
      [L] { pushnativefunction(L, [](lua_State*) { return 0; }); },
  };
  for (const auto& operation : operations) {
    try {
      operation();
      ADD_FAILURE() << "not refused";
    } catch (const TarnwickException& e) {
      EXPECT_EQ(e.display(), "Lua error: the Lua state was not made by newstate");
    }
    // A refusal must come before anything is pushed.
    EXPECT_EQ(lua_gettop(L), 0);
  }
  lua_close(L);
}

TEST(LuaStatePtr, ClosesTheStateWithItsLastOwner) {
  int collected = 0;
  {
    LuaStatePtr state = newOwnedState();
    LuaStatePtr copy = state;
    // Gives up one of two owners; the state has to stay open for the copy.
    state.reset();
    lua_State* L = copy.get();
    // The userdata stores a pointer to the counter, which its __gc function follows to add one.
    // Held by the global "keep", it stays reachable, so the count is 0 inside the block and
    // becomes 1 when the last owner closes the state.
    auto* block = static_cast<int**>(lua_newuserdata(L, sizeof(int*)));
    *block = &collected;
    newtable(L);
    lua_pushcfunction(L, [](lua_State* s) -> int {
      ++**static_cast<int**>(lua_touserdata(s, 1));
      return 0;
    });
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    setglobal(L, "keep");
    EXPECT_EQ(collected, 0);
  }
  EXPECT_EQ(collected, 1);
}

}  // namespace
}  // namespace tarnwick
