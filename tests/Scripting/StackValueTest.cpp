#include <gtest/gtest.h>

#include "Scripting/LuaTestSupport.h"

namespace tarnwick {
namespace {

using namespace LuaModded;
using testing::LuaStateTest;
using StackValues = LuaStateTest;

TEST_F(StackValues, ReadingTextTakesTheBytesAndAcceptsNumbers) {
  pushnumber(L, 3.5);
  EXPECT_EQ(stackpeek<std::string>(L, -1), "3.5");
  EXPECT_EQ(gettype(L, -1), LuaTypeTag::TSTRING);
  // A text pushed and read back is the same bytes, whatever they are.
  const std::string bytes("\xC3\xA9\0\xFF", 4);
  stackpush<std::string>(L, bytes);
  EXPECT_EQ(lua_objlen(L, -1), 4u);
  EXPECT_EQ(stackpeek<std::string>(L, -1), bytes);
  pushboolean(L, true);
  EXPECT_EQ(stackpeek<std::string>(L, -1), std::nullopt);
}

TEST_F(StackValues, Numbers) {
  const struct {
    const char* source;
    std::optional<std::int32_t> int32;
    std::optional<lua_Integer> integer;
    std::optional<double> number;
  } cases[] = {
      {"return '12'", 12, 12, 12.0},
      {"return '1e3'", 1000, 1000, 1000.0},
      {"return 2.9", 2, 2, 2.9},
      {"return 'abc'", std::nullopt, std::nullopt, std::nullopt},
      {"return nil", std::nullopt, std::nullopt, std::nullopt},
      // The system integer is 32 bits: only the low 32 bits are kept.
      {"return 2^32 + 5", 5, (lua_Integer{1} << 32) + 5, 4294967301.0},
      {"return 2^31", INT32_MIN, lua_Integer{1} << 31, 2147483648.0},
  };
  for (const auto& c : cases) {
    run(c.source, 1);
    EXPECT_EQ(stackpeek<std::int32_t>(L, -1), c.int32) << c.source;
    EXPECT_EQ(stackpeek<lua_Integer>(L, -1), c.integer) << c.source;
    EXPECT_EQ(stackpeek<double>(L, -1), c.number) << c.source;
    pop(L, 1);
  }
  stackpush<std::int32_t>(L, -7);
  stackpush<lua_Integer>(L, lua_Integer{1} << 40);
  stackpush<double>(L, 0.25);
  EXPECT_EQ(tonumber(L, 1), -7);
  EXPECT_EQ(tonumber(L, 2), 1099511627776.0);
  EXPECT_EQ(tonumber(L, 3), 0.25);
}

TEST_F(StackValues, BoolAndNoValue) {
  run("return nil, false, true, 0", 4);
  EXPECT_EQ(stackpeek<bool>(L, 1), std::nullopt);
  EXPECT_EQ(stackpeek<bool>(L, 2), false);
  EXPECT_EQ(stackpeek<bool>(L, 3), true);
  EXPECT_EQ(stackpeek<bool>(L, 4), std::nullopt);
  EXPECT_TRUE(stackpeek<NoValue>(L, 1).has_value());
  EXPECT_FALSE(stackpeek<NoValue>(L, 2).has_value());
  EXPECT_FALSE(stackpeek<NoValue>(L, 5).has_value());  // above the top: TNONE, not TNIL
  stackpush<NoValue>(L, NoValue{});
  stackpush<bool>(L, false);
  EXPECT_TRUE(isnil(L, -2));
  EXPECT_TRUE(isboolean(L, -1));
}

TEST_F(StackValues, PointersAndCFunctions) {
  void* block = lua_newuserdata(L, 16);
  int local = 0;
  stackpush<void*>(L, &local);
  pushstring(L, "not a pointer");
  run("return print, function() end", 2);
  EXPECT_EQ(stackpeek<void*>(L, 1), block);
  EXPECT_EQ(stackpeek<void*>(L, 2), static_cast<void*>(&local));
  EXPECT_EQ(gettype(L, 2), LuaTypeTag::TLIGHTUSERDATA);
  EXPECT_EQ(stackpeek<void*>(L, 3), std::nullopt);
  EXPECT_TRUE(stackpeek<lua_CFunction>(L, 4).has_value());
  EXPECT_EQ(stackpeek<lua_CFunction>(L, 5), std::nullopt);  // a Lua function is no C function
  const lua_CFunction f = *stackpeek<lua_CFunction>(L, 4);
  stackpush<lua_CFunction>(L, f);
  EXPECT_TRUE(lua_iscfunction(L, -1));
  EXPECT_EQ(lua_tocfunction(L, -1), f);
}

TEST(StackValueTypes, NameTheExpectedTypes) {
  LuaStatePtr state = newOwnedState();
  lua_State* L = state.get();
  const struct {
    LuaTypeTag tag;
    const char* name;
  } cases[] = {
      {stacktype<NoValue>(), "nil"},        {stacktype<void*>(), "userdata"},
      {stacktype<std::string>(), "string"}, {stacktype<bool>(), "boolean"},
      {stacktype<lua_CFunction>(), "function"}, {stacktype<std::int32_t>(), "number"},
      {stacktype<lua_Integer>(), "number"}, {stacktype<double>(), "number"},
  };
  for (const auto& c : cases) EXPECT_EQ(type_name(L, c.tag), c.name);
  EXPECT_EQ(stacktype<std::string>(), LuaTypeTag::TSTRING);
  EXPECT_EQ(stacktype<void*>(), LuaTypeTag::TUSERDATA);
}

}  // namespace
}  // namespace tarnwick
