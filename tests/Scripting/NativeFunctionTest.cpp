#include <gtest/gtest.h>

#include <memory>

#include "Scripting/LuaTestSupport.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

using namespace LuaModded;
using testing::ChunkResult;
using testing::LuaStateTest;

class NativeFunctions : public LuaStateTest {
 protected:
  void SetUp() override {
    registernativefunction(L, "pair", [](std::string text, std::int32_t n) { return text + ":" + std::to_string(n); });
    registernativefunction(L, "nothing", [] {});
    registernativefunction(L, "fails", []() -> std::string { throw LuaError("boom"); });
    registernativefunction(L, "flag", [](bool b) { return !b; });
    registernativefunction(L, "address", [](void* p) { return p != nullptr; });
  }
};

TEST_F(NativeFunctions, ArgumentsAreCheckedByType) {
  const struct {
    const char* call;
    const char* expected;  // result, or the error text
  } cases[] = {
      {"return pair('a', 2, true)", "a:2"},  // extra arguments are ignored
      {"return pair(5, 2)", "5:2"},          // numbers are accepted as text
      {"return pair('a', '2')", "a:2"},      // numeric strings as numbers
      {"return pair('a', 2.9)", "a:2"},
      {"return pair('a', 2^32 + 3)", "a:3"},
      {"return tostring(flag(false))", "true"},
      {"return tostring(address(io.stdout))", "true"},
      {"return pair('a')", "bad argument #2 to '?' (number expected, got no value)"},
      {"return pair('a', {})", "bad argument #2 to '?' (number expected, got table)"},
      {"return pair()", "bad argument #1 to '?' (string expected, got no value)"},
      {"return pair(true, {})", "bad argument #1 to '?' (string expected, got boolean)"},
      {"return flag(nil)", "bad argument #1 to '?' (boolean expected, got nil)"},
      {"return address('x')", "bad argument #1 to '?' (userdata expected, got string)"},
      {"return fails()", "Lua error: boom"},
  };
  for (const auto& c : cases) {
    ChunkResult r = run(c.call, 1);
    if (r.status == 0) {
      EXPECT_EQ(tobytestring(L, -1), c.expected) << c.call;
      pop(L, 1);
    } else {
      EXPECT_EQ(r.status, LUA_ERRRUN) << c.call;
      EXPECT_EQ(r.error, c.expected) << c.call;
    }
  }
  EXPECT_EQ(gettop(L), 0);
}

TEST_F(NativeFunctions, ExactlyOneResultAndTextErrors) {
  EXPECT_EQ(eval("return select('#', nothing()) .. tostring(nothing())"), "1nil");
  EXPECT_EQ(eval("return select('#', pair('a', 1, 2, 3))"), "1");
  EXPECT_EQ(eval("local ok, e = pcall(fails) return type(e) .. ' ' .. e"), "string Lua error: boom");
  // The metatable's "__call" used directly behaves like calling the object.
  EXPECT_EQ(eval("return getmetatable(pair).__call(pair, 'x', 7)"), "x:7");
  EXPECT_EQ(eval("return type(pair)"), "userdata");
  lua_getfield(L, LUA_REGISTRYINDEX, "NativeImportedFunction");
  EXPECT_TRUE(istable(L, -1));
}

TEST_F(NativeFunctions, RejectedCallsRunNothing) {
  int runs = 0;
  registernativefunction(L, "counted", [&runs](std::int32_t n) { return runs += n; });
  EXPECT_NE(run("counted('x')").status, 0);
  EXPECT_NE(run("counted()").status, 0);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(eval("return counted(2)"), "2");
}

// A raw routine that throws, given directly, still becomes a Lua error.
TEST_F(NativeFunctions, RawRoutineFailures) {
  pushnativefunction(L, [](lua_State*) -> int { throw std::runtime_error("raw failure"); });
  setglobal(L, "raw");
  pushnativefunction(L, [](lua_State* s) -> int {
    pushstring(s, "marker");
    return -1;
  });
  setglobal(L, "marked");
  EXPECT_EQ(run("raw()").error, "raw failure");
  EXPECT_EQ(run("marked()").error, "marker");
}

struct Counted {
  explicit Counted(int* counter) : counter(counter) {}
  Counted(const Counted&) = delete;
  ~Counted() { ++*counter; }
  int* counter;
};

TEST(NativeFunctionLifetime, ClosingTheStateFreesEveryRoutine) {
  int freed = 0;
  constexpr int kCount = 5;
  {
    LuaStatePtr state = newOwnedState();
    lua_State* L = state.get();
    for (int i = 0; i < kCount; ++i) {
      auto held = std::make_shared<Counted>(&freed);
      registernativefunction(L, "f" + std::to_string(i), [held] { return *held->counter; });
    }
    // Kept only in a script table, and one replaced by a new registration.
    ASSERT_EQ(luaL_dostring(L, "kept = {f0, f1}; f0 = nil; f1 = nil"), 0);
    registernativefunction(L, "f2", [] { return 0; });
    EXPECT_EQ(freed, 0);
  }
  EXPECT_EQ(freed, kCount);
}

// Whatever a script does to the metatable of native functions, or to the
// registry entry that names it, closing the state frees every routine; calls
// and new registrations afterwards fail cleanly or work, never crash.
TEST(NativeFunctionLifetime, ScriptsCannotKeepRoutinesFromBeingReleased) {
  const char* const tampering[] = {
      "getmetatable(f0).__gc = nil",
      "local mt = getmetatable(f0); mt.__gc = nil; mt.__call = nil",
      "debug.setmetatable(f0, nil); debug.setmetatable(f1, nil)",
      "debug.setmetatable(f0, {__call = getmetatable(f1).__call, __gc = getmetatable(f1).__gc})",
      "setmetatable(getmetatable(f0), {__index = function() error('trap', 0) end}); getmetatable(f0).__gc = nil",
      "debug.getregistry().NativeImportedFunction = nil",
      "debug.getregistry().NativeImportedFunction = {}",
      "debug.getregistry().NativeImportedFunction = 5",
      "debug.getregistry().NativeImportedFunction = 'text'",
      "debug.getregistry().NativeImportedFunction = io.stdout",
      "local gc = getmetatable(f0).__gc; debug.getregistry().NativeImportedFunction = {}; pcall(gc, f1)",
  };
  constexpr int kCount = 3;
  for (const char* script : tampering) {
    SCOPED_TRACE(script);
    int freed = 0;
    {
      LuaStatePtr state = newOwnedState();
      lua_State* L = state.get();
      const auto held = std::make_shared<Counted>(&freed);
      for (int i = 0; i < kCount; ++i)
        registernativefunction(L, "f" + std::to_string(i), [held](std::int32_t n) { return n + 1; });
      ASSERT_EQ(luaL_dostring(L, script), 0) << lua_tostring(L, -1);
      // Made after the tampering, from the host.
      try {
        registernativefunction(L, "later", [held](std::int32_t n) { return n + 2; });
      } catch (const TarnwickException&) {
      }
      ASSERT_EQ(luaL_dostring(L,
                              "for _, f in ipairs({f0, f1, f2, later}) do pcall(f, 1) end\n"
                              "collectgarbage('collect')"),
                0)
          << lua_tostring(L, -1);
      EXPECT_EQ(freed, 0);  // `held` is still ours
    }
    EXPECT_EQ(freed, 1);
  }
}

// Counts the frames of routines that are running; a frame skipped by a jump
// never counts down again.
struct RunningFrame {
  explicit RunningFrame(int* running) : running(running) { ++*running; }
  RunningFrame(const RunningFrame&) = delete;
  ~RunningFrame() { --*running; }
  int* running;
};

// A script can give a value a finalizer that raises; the collection step that
// an allocation starts then raises inside host code. That error must come
// back as the native function's failure instead of jumping over its frames:
// every frame ends, and closing the state still frees every routine.
TEST(NativeFunctionLifetime, RaisingFinalizersNeverJumpOverHostFrames) {
  int freed = 0;
  int running = 0;
  {
    LuaStatePtr state = newOwnedState();
    lua_State* L = state.get();
    auto held = std::make_shared<Counted>(&freed);
    registernativefunction(L, "big", [held, &running] {
      RunningFrame frame(&running);
      return std::string(20000, 'x');
    });
    registernativefunction(L, "echo", [held, &running](std::string text, std::int32_t n) {
      RunningFrame frame(&running);
      return text + std::to_string(n);
    });
    pushnativefunction(L, [held, &running](lua_State* s) -> int {
      RunningFrame frame(&running);
      pushnativefunction(s, [held](lua_State*) -> int { return 0; });
      newtable(s);
      pushstring(s, std::string(5000, 'k'));
      getglobal(s, "make");
      settable(s, -3);
      pop(s, 1);
      return 1;
    });
    setglobal(L, "make");
    ASSERT_EQ(luaL_dostring(L,
                            "failures = 0\n"
                            "for i = 1, 300 do\n"
                            "  local ok, e = pcall(function()\n"
                            "    local p = newproxy(true)\n"
                            "    getmetatable(p).__gc = function() error('gc trap', 0) end\n"
                            "    p = nil\n"
                            "    for j = 1, 10 do big(); echo(1234.5 + j, j); make() end\n"
                            "  end)\n"
                            "  if not ok then failures = failures + 1; assert(e:find('gc trap'), e) end\n"
                            "end"),
              0)
        << lua_tostring(L, -1);
    getglobal(L, "failures");
    EXPECT_GT(tointeger(L, -1), 0);  // the finalizers did raise
    EXPECT_EQ(running, 0);
    EXPECT_EQ(freed, 0);
  }
  EXPECT_EQ(freed, 1);
}

TEST_F(NativeFunctions, ARoutineStaysAliveWhileItRuns) {
  // make() returns a new native function object that no one else holds; the
  // returned object runs a full collection and then uses what it captured.
  pushnativefunction(L, [](lua_State* s) -> int {
    auto text = std::make_shared<std::string>("still here");
    pushnativefunction(s, [text](lua_State* inner) -> int {
      if (luaL_dostring(inner, "collectgarbage('collect'); collectgarbage('collect')") != 0) return -1;
      pushstring(inner, *text);
      return 1;
    });
    return 1;
  });
  setglobal(L, "make");
  EXPECT_EQ(eval("return make()()"), "still here");
}

TEST_F(NativeFunctions, ScriptsCannotBreakTheEntryPoints) {
  const struct {
    const char* script;
    const char* error;  // the error text, or nullptr when the script succeeds
  } cases[] = {
      {"local gc = getmetatable(pair).__gc; gc(pair); gc(pair); return pair('a', 1)",
       "attempt to call a released native function"},
      {"return getmetatable(pair).__call(io.stdout, 'a', 1)",
       "native function entry point used on a value that is not a native function"},
      {"return getmetatable(pair).__call(42, 'a', 1)",
       "native function entry point used on a value that is not a native function"},
      {"return getmetatable(pair).__call()", "native function entry point used on a value that is not a native function"},
      {"return getmetatable(pair).__gc(io.stdout)",
       "native function entry point used on a value that is not a native function"},
      {"return getmetatable(pair).__gc(3)", "native function entry point used on a value that is not a native function"},
      {"return getmetatable(pair).__call(lightuserdata, 'a', 1)",
       "native function entry point used on a value that is not a native function"},
      {"return getmetatable(pair).__gc(lightuserdata)",
       "native function entry point used on a value that is not a native function"},
      // The debug library can put the metatable on a foreign userdata; the
      // block is still checked before it is used.
      {"local ud = newproxy(); debug.setmetatable(ud, getmetatable(pair)); return ud('a', 1)",
       "native function entry point used on a value that is not a native function"},
  };
  lua_pushlightuserdata(L, this);
  setglobal(L, "lightuserdata");
  for (const auto& c : cases) {
    // Each script works on a fresh "pair".
    registernativefunction(L, "pair", [](std::string text, std::int32_t n) { return text + std::to_string(n); });
    const ChunkResult r = run(c.script);
    EXPECT_EQ(r.status, LUA_ERRRUN) << c.script;
    EXPECT_EQ(r.error, c.error) << c.script;
  }
  EXPECT_EQ(run("io.stdout:write('')").status, 0);  // io.stdout is untouched
  ASSERT_EQ(run("collectgarbage('collect')").status, 0);
}

TEST_F(NativeFunctions, ArgerrorLeavesTheMessage) {
  EXPECT_EQ(argerror(L, 3, "custom"), -1);
  EXPECT_EQ(tostring(L, -1), "bad argument #3 to '?' (custom)");
}

}  // namespace
}  // namespace tarnwick
