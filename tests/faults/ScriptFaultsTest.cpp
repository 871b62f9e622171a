// Scripts that raise every kind of error, return the wrong values or do not
// load: the page gets its error page, the program goes on, and no Lua state
// is left behind.
#include <gmock/gmock.h>

#include "Lua/ScriptHostFixture.h"
#include "Util/Html.h"
#include "faults/FaultRun.h"
#include "faults/FaultyScripts.h"

namespace tarnwick {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ScriptFaults, EachFailingRunGivesItsPageAnErrorAndTheNextPageWorks) {
  testing::FaultRun run(testing::ScriptFiles{{"process-page.lua", testing::kFaultyProcessPage}});
  ASSERT_THAT(run.page("/main.php"), HasSubstr("main page"));
  for (const testing::ScriptFault& fault : testing::kScriptFaults) {
    SCOPED_TRACE(fault.kind);
    const std::string broken = run.page(std::string("/main.php?kind=") + fault.kind);
    EXPECT_THAT(broken, StartsWith("HTTP/1.1 200 "));
    EXPECT_THAT(broken, HasSubstr(htmlEscape(fault.shown)));
    EXPECT_THAT(run.page("/main.php"), HasSubstr("main page"));
  }
}

// Scripts that never load: every page shows why (as text in the red box),
// and the program answers on.
struct LoadFault {
  const char* script;
  const char* text;
  const char* shown;
};

const LoadFault kLoadFaults[] = {
    {"automate.lua", "error('the loading code fails')",
     "automate.lua error: error running loading code (scripts/automate.lua):\n"
     "[string \"error('the loading code fails')\"]:1: the loading code fails"},
    {"printer.lua", "return function(request) return request.text",
     "printer.lua error: error 3 loading code (scripts/printer.lua):"},
    {"intercept.lua", "return 42", "intercept.lua error: error running code (scripts/intercept.lua):\n"
                                   "attempt to call a number value"},
};

TEST(ScriptFaults, ScriptsThatDoNotLoadShowOnEveryPage) {
  for (const LoadFault& fault : kLoadFaults) {
    SCOPED_TRACE(fault.script);
    testing::FaultRun run(testing::ScriptFiles{{fault.script, fault.text}});
    for (int i = 0; i < 2; ++i) {
      const std::string page = run.page("/main.php");
      EXPECT_THAT(page, StartsWith("HTTP/1.1 200 "));
      EXPECT_THAT(page, HasSubstr(htmlEscape(fault.shown)));
    }
    EXPECT_THAT(testing::talkTo(run.port(), "GET /tarnwick-test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
                HasSubstr("Tarnwick is alive."));
  }
}

// Every state set up for a failing run is closed again: the cached ones
// when the cache is emptied, the one-off ones (unreadable state) at once.
class ScriptFaultStates : public testing::ScriptHostTest {};

TEST_F(ScriptFaultStates, FailingRunsLeaveNoLuaStateBehind) {
  writeScript("scripts/process-page.lua", testing::kFaultyProcessPage);
  writeScript("scripts/printer.lua", "return function(request) return request.text");
  writeScript("scripts/automate.lua", "error('the loading code fails')");
  const long before = LuaModded::openStateCount();
  for (const bool readable : {true, false}) {
    for (int round = 0; round < 3; ++round) {
      for (const testing::ScriptFault& fault : testing::kScriptFaults) {
        SCOPED_TRACE(fault.kind);
        try {
          run_process_page_script(ref(readable), parse_uri_or_fail(std::string("/main.php?kind=") + fault.kind),
                                  parse_uri_or_fail("/main.php"), "PAGE", {});
        } catch (const LuaModded::LuaUserError&) {
          // an error value that is no text: raised, as the page shows
        }
      }
      EXPECT_TRUE(std::holds_alternative<ScriptFailure>(
          run_printer_script(ref(readable), Uri{}, Uri{}, "PAGE", {})));
      EXPECT_TRUE(std::holds_alternative<ScriptFailure>(
          run_automate_script(ref(readable), Uri{}, Uri{}, "PAGE", {})));
    }
  }
  EXPECT_EQ(LuaModded::openStateCount(), before + 1);  // process-page.lua's, cached
  clear_lua_instance_cache(*session);
  EXPECT_EQ(LuaModded::openStateCount(), before);
}

}  // namespace
}  // namespace tarnwick
