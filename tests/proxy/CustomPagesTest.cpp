// The proxy's own pages, reached through the dispatcher with a readable
// state and the right pwd, and the printer stage they and the road end in.
#include <gmock/gmock.h>

#include "HardcodedGameStuff/MessageBoxes.h"
#include "proxy/CustomPages.h"
#include "proxy/DispatcherImpl.h"
#include "proxy/PrinterStage.h"
#include "proxy/RequestRecord.h"
#include "proxy/RoadFixture.h"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using testing::RoadTest;

class CustomPagesTest : public RoadTest {
 protected:
  Response dispatch(const std::string& uri, std::optional<Params> body = std::nullopt) {
    return dispatchRequest(parts, sessions.finder(), parse_uri_or_fail(uri), body, baseRef());
  }

  std::vector<std::string> callsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : calls.lines())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
};

TEST_F(CustomPagesTest, ClearingTheScriptCacheEmptiesItAndLiftsTheBlock) {
  const std::shared_ptr<SessionDataType> session = refSessionData(baseRef());
  for (int round = 0; round < 2; ++round) {
    session->luaInstanceCache.set(LuaInstanceMap{{{"scripts/printer.lua", ScriptKind::PRINTER}, nullptr}});
    channels->globalStuff()->pageLoadingBlocked = true;
    EXPECT_EQ(dispatch("/custom-clear-lua-script-cache?pwd=abc123").body, "Cleared Lua script cache.");
    EXPECT_TRUE(session->luaInstanceCache.get().empty());
    EXPECT_FALSE(channels->globalStuff()->pageLoadingBlocked);
  }
}

TEST_F(CustomPagesTest, AscensionLogsPageGetsWhichAndPwd) {
  EXPECT_EQ(dispatch("/custom-logs?pwd=abc123&which=Tester-3.ascension-log.sqlite3&which=2").body,
            "logs which=Tester-3.ascension-log.sqlite3 pwd=abc123");
  EXPECT_EQ(dispatch("/custom-logs?pwd=abc123", Params{{"which", "4"}}).body, "logs which=4 pwd=abc123");
}

TEST_F(CustomPagesTest, SettingsActions) {
  struct Case {
    std::string uri;
    std::vector<std::string> sets;
  };
  const std::vector<Case> cases = {
      {"/custom-settings?pwd=abc123", {}},
      {"/custom-settings?pwd=abc123&action=set+state&stateset=character&name=n&value=v", {"set character n=v"}},
      {"/custom-settings?pwd=abc123&action=set+state&stateset=day&name=n&value=", {"set day n="}},
      {"/custom-settings?pwd=abc123&action=set+state&stateset=day&value=v", {}},
      {"/custom-settings?pwd=abc123&action=set+state&name=n&value=v", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    calls.clear();
    const Response reply = dispatch(c.uri);
    EXPECT_EQ(reply.body, "printed:Empty page.");
    EXPECT_EQ(callsStartingWith("set "), c.sets);
    // printer.lua gets the request URI as both URIs.
    EXPECT_EQ(callsStartingWith("printer ").size(), 1u);
    EXPECT_EQ(callsStartingWith("printer ").front().rfind("printer " + c.uri + " " + c.uri + " ", 0), 0u);
  }
  calls.clear();
  try {
    dispatch("/custom-settings?pwd=abc123&action=reset&name=n");
    ADD_FAILURE() << "an unknown action was accepted";
  } catch (const TarnwickException& e) {
    EXPECT_EQ(e.display(), "Internal error: Custom settings action not recognized: reset");
  }
  EXPECT_TRUE(callsStartingWith("printer ").empty());
}

TEST_F(CustomPagesTest, AutomationScriptPageGoesThroughThePrinterEvenAfterAFailure) {
  dispatch("/tarnwick-automation-script?pwd=abc123", Params{{"go", "1"}});
  EXPECT_THAT(callsStartingWith("intercept "),
              ElementsAre("intercept /tarnwick-automation-script?pwd=abc123 [(\"pwd\",\"abc123\"),(\"go\",\"1\")] "
                          "POST"));

  parts->scripts.intercept = [](const RefType&, const Uri&, const Params&, const std::string&) {
    return ScriptResult<InterceptResult>(ScriptFailure{"no script", "tb"});
  };
  calls.clear();
  const Response reply = dispatch("/tarnwick-automation-script?pwd=abc123");
  EXPECT_EQ(reply.body, "printed:" + addErrorMessageToPage("intercept.lua error: no script\ntb",
                                                           "{ Tarnwick automation script. }"));
  EXPECT_THAT(callsStartingWith("printer "),
              ElementsAre("printer /tarnwick-automation-script?pwd=abc123 /error [(\"pwd\",\"abc123\")]"));
}

// ---- printer stage ----

TEST_F(CustomPagesTest, PrinterStageBuildsThePageReply) {
  const RefType ref = makeRefWith(parts, baseRef());
  struct Case {
    std::string name;
    ScriptResult<std::string> printed;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"printed", std::string("new page"), "new page"},
      {"empty", std::string(), ""},
      {"fails", ScriptFailure{"oops", "at line 1"},
       addErrorMessageToPage("printer.lua error: oops\nat line 1", "page")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parts->scripts.printer = [&](const RefType&, const Uri& requestUri, const Uri& finalUri, const std::string& page,
                                 const Params& params) {
      calls.add(requestUri.toString() + " " + finalUri.toString() + " " + page + " " + printValue(params));
      return c.printed;
    };
    calls.clear();
    const Response reply = runPrinterStage(*parts, ref, parse_uri_or_fail("/a.php?x=1&y=2"),
                                           parse_uri_or_fail("http://127.0.0.1:9/b.php?x=1"),
                                           {{"Set-Cookie", "s=1"}, {"Location", "/c"}}, Params{{"x", "3"}}, "page");
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.headers, (HeaderList{{"Set-Cookie", "s=1"},
                                         {"Location", "/c"},
                                         {"Content-Type", "text/html; charset=UTF-8"},
                                         {"Cache-Control", "no-cache"}}));
    // Parameters of both URIs and the body, each as often as it appears.
    EXPECT_THAT(calls.lines(), ElementsAre("/a.php?x=1&y=2 http://127.0.0.1:9/b.php?x=1 page "
                                           "[(\"x\",\"1\"),(\"y\",\"2\"),(\"x\",\"1\"),(\"x\",\"3\")]"));
  }
}

}  // namespace
}  // namespace tarnwick
