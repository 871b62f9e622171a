// Parameter lists across the script interface: the printed text read back
// by parse_request_param_string, and the Lua list read by read_param_table.
#include <gmock/gmock.h>

#include "Lua/JsonXml.h"
#include "Lua/RequestParams.h"
#include "Scripting/LuaTestSupport.h"
#include "Util/PrintedNotation.h"

namespace tarnwick {
namespace {

using testing::LuaStateTest;

class RequestParamsTest : public LuaStateTest {
 protected:
  RequestParamsTest() {
    LuaModded::pushnativefunction(L, [](lua_State* state) {
      try {
        return parse_request_param_string(RefType{}, state);
      } catch (const std::exception& e) {
        return LuaModded::pushFailureText(state, e.what());
      }
    });
    LuaModded::setglobal(L, "parse");
  }

  // The list in argument 3 of a call, read back and printed (or the failure).
  std::string readArgument3(const std::string& expression) {
    const testing::ChunkResult r = run("return nil, nil, " + expression, 3);
    if (r.status != 0) return "<" + r.error + ">";
    std::string out;
    try {
      out = printValue(read_param_table(L, 3));
    } catch (const TarnwickException& e) {
      out = e.what();
    }
    EXPECT_EQ(LuaModded::gettop(L), 3);
    LuaModded::pop(L, 3);
    return out;
  }
};

TEST_F(RequestParamsTest, ParseRequestParamString) {
  struct Case {
    std::string printed;
    std::string expected;  // the list re-serialised by Lua, or "none"
  };
  const Case cases[] = {
      {R"([("a","1"),("b","x y")])", "2:a=1,b=x y"},
      {"[]", "0:"},
      {R"([("a","1"),("b","x y")])" "\n", "2:a=1,b=x y"},
      {"[]\n", "0:"},
      {" [ ( \"a\" , \"1\" ) ] ", "none"},
      {"[] ", "none"},
      {"", "none"},
      {"not a list", "none"},
      {"[]\n\n", "none"},
      {R"([("k","\233\&1\SOH\^A\x41\o101\&\\")])", "1:k=\xe9" "1\x01\x01" "AA\\"},
      // A gap (backslash, white space, backslash) stands for nothing, and
      // the byte 160 is white space before any symbol.
      {R"([("a\   \b","x\
          \y")])", "1:ab=xy"},
      {"[(\"\\233\\\t\xA0\\1\",\"\\SO\\ \\H\")]", "1:\xe9" "1=\x0EH"},
      {"\xA0[\xA0(\xA0\"a\"\xA0,\xA0\"1\"\xA0)\xA0,(\"b\",\"\xA0\")\xA0]\n", "2:a=1,b=\xA0"},
      {R"([("a\ b","1")])", "none"},
      {R"([("a\\","1")])", "1:a\\=1"},
      {"[]\xA0", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    EXPECT_EQ(eval("local n = select('#', parse(" + printValue(c.printed) +
                   ")) if n == 0 then return 'none' end local t = parse(" + printValue(c.printed) +
                   ") local out = {} for i, p in ipairs(t) do out[i] = p.key .. '=' .. p.value end "
                   "return #t .. ':' .. table.concat(out, ',')"),
              c.expected);
  }
  EXPECT_EQ(eval("return select(2, pcall(parse, {}))"), "Lua error: Wrong paramater 1");
  // A list handed back to a request reads as the same pairs.
  EXPECT_EQ(readArgument3(R"(parse('[("a","1"),("a","2"),("b","")]'))"), R"(Just [("a","1"),("a","2"),("b","")])");
}

TEST_F(RequestParamsTest, ReadParamTable) {
  struct Case {
    std::string expression, expected;
  };
  const Case cases[] = {
      {"nil", "Nothing"},
      {"{}", "Just []"},
      {"{{key = 'a', value = '1'}, {key = 'a', value = '2'}}", R"(Just [("a","1"),("a","2")])"},
      {"{a = '1'}", "Just []"},
      {"{[1] = {key = 'a', value = '1'}, [3] = {key = 'b', value = '2'}}", R"(Just [("a","1")])"},
      {"{{key = 'a', value = '1', note = 'x'}}", R"(Just [("a","1")])"},
      {"{{key = 'a\\0b', value = '\\233'}}", "Just [(\"a\\NULb\",\"\\233\")]"},
      {"setmetatable({}, {__index = function(t, i) if i == 1 then return {key = 'm', value = 'v'} end end})",
       R"(Just [("m","v")])"},
      {"{{key = 'a', value = 1}}", "Lua error: Table keys/values are not strings: (TSTRING,TNUMBER)"},
      {"{{key = 'a', 'x'}}", "Lua error: Table keys/values are not strings: (TNUMBER,TSTRING)"},
      {"{{key = 'a'}}", "Lua error: key or value missing from param table"},
      {"{'a'}", "Lua error: Wrong types for params table"},
      {"'x'", "Lua error: ERROR: param 3 not a table parameter (TSTRING)"},
      {"setmetatable({}, {__index = function() error('idx') end})", "Lua error: test:1: idx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(readArgument3(c.expression), c.expected);
  }
  // A missing argument 3 reads as no list.
  ASSERT_EQ(run("return 1", 1).status, 0);
  EXPECT_FALSE(read_param_table(L, 3));
}

}  // namespace
}  // namespace tarnwick
