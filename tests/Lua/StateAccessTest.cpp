// State access for scripts: which sets each call takes and the exact texts
// of its refusals. What the store does with an accepted call is the state
// store's to test.
#include <gmock/gmock.h>

#include "Lua/ScriptHostFixture.h"

namespace tarnwick {
namespace {

using testing::ScriptHostTest;

class StateAccessTest : public ScriptHostTest {
 protected:
  StateAccessTest() {
    writeScript("scripts/process-page.lua",
                "return function(r) local ok, e = pcall(loadstring(r.text)) return tostring(e) end");
  }
  std::string call(const std::string& statement, bool readable) { return process(ref(readable), statement); }
};

TEST_F(StateAccessTest, RefusalsBeforeTheStoreIsAsked) {
  struct Case {
    std::string statement;
    bool readable;
    std::string expected;
  };
  const Case cases[] = {
      {"return get_state('day', 'x')", false, "Lua error: Error: Trying to get state \"x\" before state is available."},
      {"return get_state('request', 'a\"b')", false,
       "Lua error: Error: Trying to get state \"a\"b\" before state is available."},
      {"return set_state('day', 'x', '1')", false,
       "Lua error: Error: Trying to set state \"x\" before state is available."},
      {"return set_state('character', 'x', '1')", false,
       "Lua error: Error: Trying to set state \"x\" before state is available."},
      {"return get_state('request', 'x')", true, "Lua error: cannot read stateset \"request\""},
      {"return get_state('Day', 'x')", true, "Lua error: cannot read stateset \"Day\""},
      {"return get_state('d\\233', 'x')", true, "Lua error: cannot read stateset \"d\\233\""},
      {"return set_state('character', 'x', '1')", true, "Lua error: cannot write to stateset \"character\""},
      {"return set_state('request', 'x', '1')", true, "Lua error: cannot write to stateset \"request\""},
      {"return get_state('day')", true, "bad argument #2 to '?' (string expected, got no value)"},
      {"return set_state('day', 'x', {})", true, "bad argument #3 to '?' (string expected, got table)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    clear_lua_instance_cache(*session);
    EXPECT_EQ(call(c.statement, c.readable), c.expected);
  }
  EXPECT_TRUE(luaLogLabels().empty());  // signature functions write no timing line
}

TEST_F(StateAccessTest, OnlyTheKindsThatMayHaveThem) {
  writeScript("scripts/printer.lua",
              "return function(r) return select(2, pcall(set_state, 'day', 'x', '1')) end");
  const Uri u = parse_uri_or_fail("/x");
  EXPECT_THAT(text(run_printer_script(ref(true), u, u, "", {})), ::testing::HasSubstr("attempt to call"));
}

}  // namespace
}  // namespace tarnwick
