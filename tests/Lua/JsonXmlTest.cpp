/*
 * Checks the conversions between Lua values and JSON or XML, first through script functions and
 * then by direct calls on the Lua stack. The fixture registers three functions under their script
 * names, each wrapped so that an exception becomes a Lua error with its display text. Most tests
 * are tables of small scripts that go through check, which compares the result or the start of the
 * error and requires an empty stack afterwards. The last tests share one Lua state across their
 * steps, so what a step leaves on the stack shifts the positions the next one sees.
 */
#include "Lua/JsonXml.h"

#include <gtest/gtest.h>

#include <vector>

#include "Scripting/LuaTestSupport.h"

namespace tarnwick {
namespace {

using namespace LuaModded;
using testing::LuaStateTest;

// The script functions as the script host offers them: a routine whose
// failures reach the script as their display text.
RawRoutine guarded(std::function<void(lua_State*)> body) {
  // The body is moved into the closure, which Lua may call long after this function has returned.
  return [body = std::move(body)](lua_State* L) -> int {
    // Declared outside the try so that the text outlives the handler: the push happens once the
    // exception has been dealt with.
    std::string failure;
    try {
      body(L);
      // The body must leave its single result on top of the stack.
      return 1;
    } catch (...) {
      failure = failureText(std::current_exception());
    }
    pushstring(L, failure);
    // A negative count marks the pushed value as an error to raise, not as a result.
    return -1;
  };
}

class JsonXmlInLua : public LuaStateTest {
 protected:
  void SetUp() override {
    // fetch_param checks the argument and gives the "Wrong paramater" failure when it is missing
    // or of the wrong type.
    define("json_to_table", [](lua_State* s) { jsonTextToLua(s, fetch_param<std::string>(s, 1)); });
    // No argument is fetched here: the conversion reads the top of the stack itself, which is why
    // the last of several arguments is used.
    define("table_to_json", [](lua_State* s) { pushstring(s, luaToJsonText(s)); });
    define("simplexmldata_to_table", [](lua_State* s) { xmlTextToLua(s, fetch_param<std::string>(s, 1)); });
  }

  // The push and setglobal cancel out, so defining functions leaves the stack empty for the first
  // case.
  void define(const std::string& name, std::function<void(lua_State*)> body) {
    pushnativefunction(L, guarded(std::move(body)));
    setglobal(L, name);
  }

  // One expected text serves both outcomes. If a script succeeds where an error was meant, its
  // result is compared with the error text and the case fails.
  struct Case {
    std::string script;
    std::string expected;  // the result, or the start of the error text
  };

  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const testing::ChunkResult r = run(c.script, 1);
      if (r.status == 0) {
        // Numbers count as strings for lua_isstring, so they are compared by their text; other
        // values are compared by type name. tobytestring keeps bytes after a NUL.
        EXPECT_EQ(lua_isstring(L, -1) ? tobytestring(L, -1) : luaL_typename(L, -1), c.expected) << c.script;
        pop(L, 1);
      } else {
        // Only the start is compared, so a case can leave out parser details by ending its text at
        // the prefix.
        EXPECT_EQ(r.error.substr(0, c.expected.size()), c.expected) << c.script << "\n  error: " << r.error;
      }
      // A leftover value would shift the stack positions of the cases that follow.
      EXPECT_EQ(gettop(L), 0) << c.script;
    }
  }
};

TEST_F(JsonXmlInLua, TablesToJson) {
  // A table with a value at 1 is an array that ends at the first nil, so {1, 2, nil, 4} gives
  // [1,2] and named keys beside it are dropped. An empty table is [], and a plain value is wrapped
  // in an array. The same table used twice side by side is fine, as only a table inside itself is
  // refused.
  check({
      {"return table_to_json({})", "[]"},
      {"return table_to_json({1, 2, nil, 4})", "[1,2]"},
      {"return table_to_json({10, 20, a = 'x'})", "[10,20]"},
      {"return table_to_json({a = 1})", "{\"a\":1}"},
      {"return table_to_json({a = {b = {true, false}}})", "{\"a\":{\"b\":[true,false]}}"},
      {"return table_to_json(5)", "[5]"},
      {"return table_to_json(nil)", "[null]"},
      {"return table_to_json(true)", "[true]"},
      {"return table_to_json('x')", "[\"x\"]"},
      {"return table_to_json({1}, {2})", "[2]"},
      {"local s = {1} return table_to_json({s, s})", "[[1],[1]]"},
      // t[1] through __index makes an array.
      {"return table_to_json(setmetatable({}, {__index = function(t, k) if k == 1 then return 'x' end end}))",
       "[\"x\"]"},
  });
}

TEST_F(JsonXmlInLua, NumberAndStringForms) {
  // Fractions from 0.1 up to below ten million are written plainly and others with an exponent:
  // 0.05 becomes 5.0e-2 and 12345678.5 becomes 1.23456785e7. Whole numbers are written out in
  // full, even 1e20. Strings end at a NUL, control characters are escaped, a slash is not, and
  // bytes that are no valid UTF-8 pass through.
  check({
      {"return table_to_json({0.05, 2.5, -3, 12345678.5})", "[5.0e-2,2.5,-3,1.23456785e7]"},
      {"return table_to_json({0.1, 1e20, 1.5e-5, -0.5})", "[0.1,100000000000000000000,1.5e-5,-0.5]"},
      {"return table_to_json({'a\\0b'})", "[\"a\"]"},
      {"return table_to_json({'\\t\\1\\31\"\\\\/'})", "[\"\\t\\u0001\\u001f\\\"\\\\/\"]"},
      {"return table_to_json({'\\195\\169\\255'})", "[\"\xC3\xA9\xFF\"]"},
  });
}

TEST_F(JsonXmlInLua, ValuesWithoutJsonForm) {
  // {[2] = 'x'} has nothing at 1, so it is treated as an object and its number key is refused. A
  // missing argument differs from nil, which has a JSON form. The 100000 levels must end in the
  // depth error, not exhaust the native stack. At the edge, 199 wraps around the first {} make 200
  // tables and 400 brackets, which still works.
  check({
      {"return table_to_json({[2] = 'x'})", "Lua error: JSON object keys must be strings, got type: TNUMBER"},
      {"return table_to_json({[true] = 1})", "Lua error: JSON object keys must be strings, got type: TBOOLEAN"},
      {"return table_to_json({f = print})", "Lua error: Unhandled type for lua_to_jsvalue: TFUNCTION"},
      {"return table_to_json({io.stdout})", "Lua error: Unhandled type for lua_to_jsvalue: TUSERDATA"},
      {"return table_to_json()", "Lua error: Unhandled type for lua_to_jsvalue: TNONE"},
      {"return table_to_json({0/0})", "Lua error: a number that is not finite has no JSON form"},
      {"return table_to_json({a = math.huge})", "Lua error: a number that is not finite has no JSON form"},
      {"return table_to_json(-math.huge)", "Lua error: a number that is not finite has no JSON form"},
      {"local t = {} t[1] = t return table_to_json(t)", "Lua error: a table that contains itself has no JSON form"},
      {"local t = {} t.a = {b = {t}} return table_to_json(t)",
       "Lua error: a table that contains itself has no JSON form"},
      {"local t = {} for i = 1, 100000 do t = {t} end return table_to_json(t)",
       "Lua error: value nested deeper than 200 levels"},
      {"local t = {} for i = 1, 100000 do t = {a = t} end return table_to_json(t)",
       "Lua error: value nested deeper than 200 levels"},
      // A metamethod that raises comes back as this function's failure.
      {"return table_to_json(setmetatable({}, {__index = function() error('trap', 0) end}))", "Lua error: trap"},
  });
  // Just within the limit works.
  check({{"local t = {} for i = 1, 199 do t = {t} end return #table_to_json(t)", "400"},
         {"local t = {} for i = 1, 201 do t = {t} end return table_to_json(t)",
          "Lua error: value nested deeper than 200 levels"}});
}

TEST_F(JsonXmlInLua, JsonToTables) {
  // A null leaves a hole, and of two equal keys the later wins. Space is allowed after the value
  // but not before it, and the outermost value must be an array or object, so 5 is refused.
  // Numbers become doubles, so 12345678901234567890 comes back ending in 168. An escaped NUL is
  // kept: the string has length 3 and its second byte is 0. 300 levels get past the parser and
  // meet the table limit; 100000 are refused earlier, with the parser's prefix.
  check({
      {"local t = json_to_table('[1,null,3]') return t[1] .. ',' .. tostring(t[2]) .. ',' .. t[3]", "1,nil,3"},
      {"return tostring(next(json_to_table('{\"a\":null}')))", "nil"},
      {"return json_to_table('{\"a\":1,\"a\":2}').a", "2"},
      {"return json_to_table('[1]  \\n')[1]", "1"},
      {"local t = json_to_table('[1e2,-0.5,12345678901234567890,true,false]')"
       " return t[1] .. ' ' .. t[2] .. ' ' .. string.format('%.0f', t[3]) .. ' ' .. tostring(t[4]) .. tostring(t[5])",
       "100 -0.5 12345678901234567168 truefalse"},
      {"return json_to_table('{\"x\":[[],{}]}').x[2] ~= nil and 'ok'", "ok"},
      // Texts are bytes: raw UTF-8 stays as it is; the escape gives UTF-8.
      {"return json_to_table('[\"\\195\\169\"]')[1]", "\xC3\xA9"},
      {"return json_to_table('[\"\\\\u00e9\"]')[1]", "\xC3\xA9"},
      {"local s = json_to_table('[\"a\\\\u0000b\"]')[1] return #s .. s:byte(2)", "30"},
      {"return table_to_json(json_to_table('{\"b\":[1,2.5,\"x\",true,false,{}]}'))",
       "{\"b\":[1,2.5,\"x\",true,false,[]]}"},
      {"return json_to_table('5')", "json_to_table: "},
      {"return json_to_table(' {}')", "json_to_table: "},
      {"return json_to_table(12)", "json_to_table: "},
      {"return json_to_table('[1]x')", "json_to_table: "},
      {"return json_to_table()", "Lua error: Wrong paramater 1"},
      {"return json_to_table(string.rep('[', 300) .. string.rep(']', 300))", "Lua error: value nested deeper than 200 levels"},
      {"return json_to_table(string.rep('[', 100000) .. string.rep(']', 100000))", "json_to_table: "},
  });
  // The limit counts tables, not the values in the innermost one, both ways.
  check({{"return #table_to_json(json_to_table(string.rep('[', 200) .. string.rep(']', 200)))", "400"},
         {"return #table_to_json(json_to_table(string.rep('[', 200) .. '1' .. string.rep(']', 200)))", "401"},
         {"local t = {1} for i = 1, 199 do t = {t} end return #table_to_json(json_to_table(table_to_json(t)))",
          "401"}});
}

TEST_F(JsonXmlInLua, XmlToTables) {
  // text joins an element's own pieces around its children, so "hi" and "!" give "hi!" without
  // "there", and attributes are not copied, so t.x is nil. A character reference up to 255 becomes
  // one byte, as &#233; does, while a larger one becomes UTF-8. Here too there are two limits: 200
  // levels for the tables and 1000 for the parser.
  check({
      {"local t = simplexmldata_to_table('<a x=\"1\">hi<b>there</b>!</a>')"
       " local b = t.children[1]"
       " return t.name .. '|' .. t.text .. '|' .. #t.children .. '|' .. tostring(t.x) .. '|' .."
       " b.name .. '|' .. b.text .. '|' .. #b.children .. '|' .. tostring(next(b.children))",
       "a|hi!|1|nil|b|there|0|nil"},
      {"return simplexmldata_to_table('<?xml version=\"1.0\"?><p:root/>').name", "p:root"},
      {"return simplexmldata_to_table('<a/><b/>').name", "a"},  // the first top-level element
      {"return simplexmldata_to_table('<a>&amp;&lt;&#233;&#x263A;</a>').text", "&<\xE9\xE2\x98\xBA"},
      // Each byte is one character and comes back as the same byte, whatever
      // the document declares.
      {"return simplexmldata_to_table('<a>\\233\\195\\169</a>').text", "\xE9\xC3\xA9"},
      {"return simplexmldata_to_table('<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\\233</a>').text", "\xE9"},
      {"return simplexmldata_to_table('<n>1<c>2<d/>3</c>4<c/>5</n>').children[1].children[1].name", "d"},
      // External entities are never loaded.
      {"return simplexmldata_to_table('<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><a>[&e;]</a>').text",
       "[]"},
      {"return simplexmldata_to_table('')", "simplexmldata_to_table: XML: "},
      {"return simplexmldata_to_table('just text')", "simplexmldata_to_table: XML: "},
      {"return simplexmldata_to_table('<?xml version=\"1.0\"?>')", "simplexmldata_to_table: XML: "},
      {"return simplexmldata_to_table('<a><b></a>')", "simplexmldata_to_table: XML: "},
      {"return simplexmldata_to_table(string.rep('<a>', 300) .. string.rep('</a>', 300))",
       "Lua error: value nested deeper than 200 levels"},
      {"return simplexmldata_to_table(string.rep('<a>', 100000) .. string.rep('</a>', 100000))",
       "simplexmldata_to_table: XML: elements nested deeper than 1000 levels"},
  });
}

TEST_F(JsonXmlInLua, HostStackValues) {
  const struct {
    __int128 value;
    // Only the low 32 bits are kept and read as signed: 4294967297 is 2^32 + 1 and gives 1,
    // 2147483648 gives -2147483648, and 2^100 gives 0.
    lua_Integer pushed;
  } integers[] = {{4294967297, 1}, {-1, -1}, {2147483648, -2147483648LL}, {(__int128)1 << 100, 0}, {7, 7}};
  for (const auto& c : integers) {
    stackpush<BigInteger>(L, BigInteger{c.value});
    EXPECT_EQ(tointeger(L, -1), c.pushed);
    pop(L, 1);
  }
  pushstring(L, "12");
  // Reading goes through Lua's number conversion, so a numeric string is accepted.
  EXPECT_TRUE(stackpeek<BigInteger>(L, -1) == BigInteger{12});
  pop(L, 1);

  // Holds a NUL and bytes that are no valid UTF-8, to show that the round trip neither cuts nor
  // recodes. The pushed value is left on the stack as position 1 for the checks below.
  const ByteString bytes{std::string("\0\xFF\xC3\xA9", 4)};
  stackpush<ByteString>(L, bytes);
  EXPECT_EQ(stackpeek<ByteString>(L, -1), bytes);
  EXPECT_EQ(stacktype<ByteString>(), LuaTypeTag::TSTRING);

  EXPECT_EQ(stacktype<JsonValue>(), LuaTypeTag::TTABLE);
  EXPECT_EQ(stacktype<XmlElement>(), LuaTypeTag::TTABLE);
  // JSON and XML values can only be pushed, so peeking at them has to fail whatever lies on the
  // stack.
  const struct {
    std::function<void()> peek;
    const char* display;
  } peeks[] = {
      {[this] { stackpeek<JsonValue>(L, -1); }, "Lua error: ERROR: Attempting to peek a jsvalue from Lua"},
      {[this] { stackpeek<XmlElement>(L, -1); }, "Lua error: ERROR: Attempting to peek an Element from Lua"},
      {[this] { fetch_param<std::string>(L, 2); }, "Lua error: Wrong paramater 2"},
      {[this] { fetch_param<std::int32_t>(L, 1); }, "Lua error: Wrong paramater 1"},
  };
  // Becomes position 2, where fetching a string fails. Position 1 still holds the bytes from
  // above, which are no number, so fetching an integer there fails too.
  pushboolean(L, true);
  for (const auto& c : peeks) {
    // Caught by hand because the kind and the display text are both checked; ADD_FAILURE covers a
    // call that does not throw.
    try {
      c.peek();
      ADD_FAILURE() << c.display;
    } catch (const TarnwickException& e) {
      EXPECT_EQ(e.kind(), TarnwickException::Kind::Lua);
      EXPECT_EQ(e.display(), c.display);
    }
  }
}

TEST_F(JsonXmlInLua, FillTableFromPairs) {
  newtable(L);
  const std::vector<std::pair<std::string, std::int32_t>> pairs = {{"a", 1}, {"b", 2}, {"a", 3}};
  // The table stays on top after filling, so setglobal can name it.
  fill_table_from_pairs<std::string, std::int32_t>(L, pairs);
  setglobal(L, "filled");
  // The second "a" overwrites the first, so a is 3 and b is 2.
  EXPECT_EQ(eval("return filled.a .. filled.b"), "32");
}

TEST_F(JsonXmlInLua, HostSideConversions) {
  // Pushing from the host.
  push_json_value(L, JsonValue::array({JsonValue::string("x"), JsonValue::null(), JsonValue::number(2.5)}));
  setglobal(L, "pushed");
  // The null still takes up position 2, so 2.5 keeps its index 3.
  EXPECT_EQ(eval("return pushed[1] .. tostring(pushed[2]) .. pushed[3]"), "xnil2.5");

  // A failed conversion leaves the stack as it was.
  ASSERT_EQ(run("return {f = print}", 1).status, 0);
  // The function value is met while the table is being walked, when keys and values lie on the
  // stack, and these must be removed before the exception leaves.
  EXPECT_THROW(lua_to_json_value(L), TarnwickException);
  EXPECT_EQ(gettop(L), 1);
  EXPECT_TRUE(istable(L, 1));
  pop(L, 1);

  ASSERT_EQ(run("return {3, 4, x = 1}", 1).status, 0);
  // The array form takes 3 and 4 and drops x. It reads the table without popping it, so the object
  // form can be tried on the same one.
  EXPECT_EQ(writeJson(lua_table_to_json_array(L)), "[3,4]");
  EXPECT_THROW(lua_table_to_json_object(L), TarnwickException);  // number keys
  EXPECT_EQ(gettop(L), 1);
  pop(L, 1);
  ASSERT_EQ(run("return {x = {}}", 1).status, 0);
  // Asking for an object settles only the outermost table; the empty one inside is still written
  // as [].
  EXPECT_EQ(writeJson(lua_table_to_json_object(L)), "{\"x\":[]}");
  EXPECT_EQ(gettop(L), 1);
}

}  // namespace
}  // namespace tarnwick
