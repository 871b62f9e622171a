// A script may call any function it can find, with any values: the functions
// that the binding leaves in the registry, in metatables, or that a debug
// hook sees the host call, must refuse whatever the host did not give them
// for that one call, and never harm the process.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Lua/JsonXml.h"
#include "Scripting/LuaTestSupport.h"
#include "Util/Json.h"
#include "Util/UtilTypes.h"
#include "Util/Xml.h"

namespace tarnwick {
namespace {

using namespace LuaModded;
using testing::LuaStateTest;

int doNothing(lua_State*) noexcept { return 0; }

class ScriptReachableFunctions : public LuaStateTest {
 protected:
  void SetUp() override {
    registernativefunction(L, "pair", [](std::string text, std::int32_t n) { return text + std::to_string(n); });
  }

  // Every host operation that runs a protected call of the binding. Each
  // either works or fails as a C++ failure; a script's hook may make it fail.
  void useEveryHostOperation() {
    const int top = gettop(L);
    const std::vector<std::function<void()>> operations = {
        [this] { pushbytestring(L, "bytes"); },
        [this] { pushstring(L, "text"); },
        [this] { newtable(L); },
        [this] {
          newtable(L);
          pushstring(L, "k");
          pushstring(L, "v");
          settable(L, -3);
          pushstring(L, "k");
          gettable(L, -2);
          pushnil(L);
          next(L, -3);
        },
        [this] {
          pushnumber(L, 12.5);
          tostring(L, -1);
        },
        [this] { gc(L, GCCONTROL::GCSTEP, 0); },
        [this] { gc(L, GCCONTROL::GCCOUNT, 0); },
        [this] { pushcfunction(L, doNothing); },
        [this] { argerror(L, 2, "custom"); },
        [this] { push_json_value(L, readJson("{\"a\":[1,\"x\",{\"b\":null}]}")); },
        [this] {
          push_json_value(L, readJson("[1,2]"));
          lua_to_json_value(L);
        },
        [this] { push_xml_element(L, readXmlRoot("<a>t<b/></a>")); },
        [this] { pushnativefunction(L, [](lua_State*) { return 0; }); },
        [this] { registernativefunction(L, "made", [] { return 1; }); },
        [this] {  // a native function called by the host, rightly and wrongly
          for (const char* arg : {"'a', 1", "{}"}) {
            if (loadstring(L, std::string("return pair(") + arg + ")") == 0) pcall(L, 0, 1, 0);
          }
        },
    };
    for (const auto& operation : operations) {
      try {
        operation();
      } catch (const TarnwickException&) {
        // refused because of a script's interference: fine
      } catch (const LuaUserError&) {
      }
      lua_settop(L, top);
    }
  }
};

// Calls every function kept directly in the registry, and those of the
// native function metatable, with values of every kind, including the
// registry's own light userdata keys.
TEST_F(ScriptReachableFunctions, RegistryFunctionsRefuseForeignArguments) {
  useEveryHostOperation();
  const testing::ChunkResult r = run(R"(
    local registry = debug.getregistry()
    local functions, values = {}, {'x', 7, {}, true, io.stdout, newproxy(), print}
    for k, v in pairs(registry) do
      if type(v) == 'function' then functions[#functions + 1] = v end
      if type(k) == 'userdata' then values[#values + 1] = k end
    end
    for _, v in pairs(registry.NativeImportedFunction) do
      if type(v) == 'function' then functions[#functions + 1] = v end
    end
    local calls = 0
    for _, f in ipairs(functions) do
      pcall(f)
      for _, a in ipairs(values) do
        pcall(f, a)
        pcall(f, a, 'x')
        pcall(f, a, {}, 'x')
        calls = calls + 3
      end
    end
    assert(#functions > 2, 'too few functions found: ' .. #functions)
    return calls)",
                                     1);
  ASSERT_EQ(r.status, 0) << r.error;
  lua_settop(L, 0);
  // The state still works, and so does every host operation.
  EXPECT_EQ(eval("return pair('ok', 1)"), "ok1");
  useEveryHostOperation();
  pushbytestring(L, "still");
  EXPECT_EQ(tobytestring(L, -1), "still");
}

// A call hook sees every C function the host calls, with its arguments. The
// script keeps them (or calls them again right away from the hook) and calls
// them later with the arguments it saw and with others.
TEST_F(ScriptReachableFunctions, FunctionsSeenByHooksRefuseLaterCalls) {
  const struct {
    const char* name;
    const char* hook;
  } hooks[] = {
      {"keeps", R"(
        seen = {}
        debug.sethook(function()
          local info = debug.getinfo(2, 'Sf')
          if info.what ~= 'C' then return end
          local args = {}
          for i = 1, 6 do
            local name, value = debug.getlocal(2, i)
            if not name then break end
            args[i] = value
          end
          seen[#seen + 1] = {f = info.func, args = args}
        end, 'c'))"},
      {"calls again", R"(
        seen = {}
        debug.sethook(function()
          local info = debug.getinfo(2, 'Sf')
          if info.what ~= 'C' then return end
          local args = {}
          for i = 1, 6 do
            local name, value = debug.getlocal(2, i)
            if not name then break end
            args[i] = value
          end
          for n = 0, #args do pcall(info.func, unpack(args, 1, n)) end
          seen[#seen + 1] = {f = info.func, args = args}
        end, 'c'))"},
  };
  for (const auto& h : hooks) {
    SCOPED_TRACE(h.name);
    ASSERT_EQ(run(h.hook).status, 0);
    useEveryHostOperation();
    const testing::ChunkResult r = run(R"(
      debug.sethook()
      local library = {}
      for _, lib in pairs(package.loaded) do
        if type(lib) == 'table' then
          for _, v in pairs(lib) do library[v] = true end
        end
      end
      local called = 0
      for _, s in ipairs(seen) do
        if not library[s.f] then
          for n = 0, #s.args do pcall(s.f, unpack(s.args, 1, n)) end
          pcall(s.f, 'x')
          pcall(s.f, 'x', 'y', 'z')
          called = called + 1
        end
      end
      assert(called > 0, 'the hook saw no host function')
      seen = nil)");
    ASSERT_EQ(r.status, 0) << r.error;
    lua_settop(L, 0);
    EXPECT_EQ(eval("return pair('ok', 2)"), "ok2");
    useEveryHostOperation();
  }
}

}  // namespace
}  // namespace tarnwick
