// The dispatcher of page-class requests: its routing table, the route
// guard's fallback for an unreadable state, the ordinary road's stages and
// what still runs when one fails, and the logout store.
#include <gmock/gmock.h>

#include <filesystem>

#include "HardcodedGameStuff/DataFileStamps.h"
#include "HardcodedGameStuff/MessageBoxes.h"
#include "TarnwickServer/ConnectionHandler.h"
#include "Util/Files.h"
#include "Util/Identification.h"
#include "proxy/DispatcherImpl.h"
#include "proxy/RequestRecord.h"
#include "proxy/RoadFixture.h"

namespace tarnwick {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::RoadTest;

const std::string kCantReadState =
    "Error: Can't read state! Don't log in for the first time in a day while in a fight or choice noncombat, and "
    "don't log in while in valhalla!";

const HeaderList kPageHeaders = {{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}};

class DispatcherTest : public RoadTest {
 protected:
  Response dispatch(const std::string& uri, std::optional<Params> body = std::nullopt,
                    std::optional<std::string> cookie = "PHPSESSID=sess1") {
    return dispatchRequest(parts, sessions.finder(), parse_uri_or_fail(uri), body, baseRef(std::move(cookie)));
  }

  // Every state load of the test succeeds, or every one fails.
  void stateReadable(bool readable) {
    parts->state.loadState = [this, readable](const RefType& ref) {
      calls.add("loadState");
      if (!readable) throw StateException();
      refSessionData(ref)->characterState.set(std::make_pair(StateIdentity{"Tester", 5, 2, "sid"}, LoadedState{}));
    };
  }

  // The first word of every stand-in call.
  std::vector<std::string> callKinds() const {
    std::vector<std::string> kinds;
    for (const std::string& line : calls.lines()) kinds.push_back(line.substr(0, line.find(' ')));
    return kinds;
  }
};

TEST_F(DispatcherTest, RoutesByExactPathBehindTheGuardAndThePwdCheck) {
  struct Case {
    std::string uri;
    std::optional<Params> body;
    bool readable;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"/custom-clear-lua-script-cache?pwd=abc123", std::nullopt, true, "Cleared Lua script cache."},
      {"/custom-clear-lua-script-cache?pwd=nope", std::nullopt, true, "Invalid pwd field"},
      {"/custom-clear-lua-script-cache", std::nullopt, true, "Invalid pwd field"},
      {"/custom-clear-lua-script-cache?pwd=abc123", std::nullopt, false,
       "printed:<page /custom-clear-lua-script-cache>"},
      {"/custom-logs?pwd=abc123", std::nullopt, true, "logs which=- pwd=abc123"},
      {"/custom-logs?pwd=ABC123", std::nullopt, true, "Invalid pwd field"},
      {"/custom-logs", Params{{"which", "3"}}, true, "Invalid pwd field"},
      {"/custom-logs", Params{{"pwd", "abc123"}}, true, "logs which=- pwd=abc123"},
      {"/custom-logs?pwd=nope&pwd=abc123", std::nullopt, true, "Invalid pwd field"},
      {"/custom-logs", std::nullopt, false, "printed:<page /custom-logs>"},
      {"/custom-settings?pwd=abc123", std::nullopt, true, "printed:Empty page."},
      {"/custom-settings?pwd=x", std::nullopt, true, "Invalid pwd field"},
      {"/custom-settings?pwd=abc123", std::nullopt, false, "printed:<page /custom-settings>"},
      {"/tarnwick-automation-script?pwd=abc123", std::nullopt, true, "printed:<page /tarnwick-automation-script>"},
      {"/tarnwick-automation-script", std::nullopt, true, "Invalid pwd field"},
      {"/tarnwick-automation-script", std::nullopt, false, "printed:<page /tarnwick-automation-script>"},
      {"/CUSTOM-LOGS?pwd=abc123", std::nullopt, true, "printed:<page /CUSTOM-LOGS>"},
      {"/login.php", std::nullopt, true, "printed:<page /login.php>"},
      {"/login.php", std::nullopt, false, "printed:<page /login.php>"},
      {"/login.php", Params{{"loginname", "me"}, {"password", ""}}, false, "printed:login answer"},
      {"/main.php?pwd=abc123", std::nullopt, true, "printed:<page /main.php>"},
  };
  parts->game.plainLogin = [this](const Uri& uri, const std::optional<Params>&, const RequestContext&, bool,
                                  const Services&) {
    calls.add("login");
    return PageResult{"login answer", uri, {}};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri + (c.readable ? " readable" : " unreadable"));
    stateReadable(c.readable);
    console.clear();
    const Response reply = dispatch(c.uri, c.body);
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.headers, kPageHeaders);
    EXPECT_EQ(reply.body, c.reply);
    const bool guarded = !c.readable && (c.uri.rfind("/custom-", 0) == 0 || c.uri.rfind("/tarnwick-", 0) == 0);
    const std::vector<std::string> lines = console.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kCantReadState), guarded ? 1 : 0);
  }
}

// A status whose form token is empty must not let an empty or missing pwd
// through to the custom pages.
TEST_F(DispatcherTest, AnEmptyFormTokenInTheStatusMatchesNoPwd) {
  game.setStatus(R"({"status":{"name":"Tester","turnsplayed":"123","ascensions":4,"daysthisrun":"2","pwd":""}})");
  stateReadable(true);
  for (const char* uri : {"/custom-clear-lua-script-cache?pwd=", "/custom-logs?pwd=", "/custom-logs?pwd",
                          "/custom-settings", "/tarnwick-automation-script?pwd=&pwd=abc123"}) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(dispatch(uri).body, "Invalid pwd field");
  }
}

TEST_F(DispatcherTest, GuardFallbackRepliesWithTheGamePage) {
  stateReadable(false);
  const std::string fight = "<body>" + std::string(kContentBlockMarker) + "x</body></html>";
  struct Case {
    std::string name;
    PageResult page;
    std::function<ScriptResult<std::string>(const std::string&)> process;
    std::string body;
    HeaderList headers;
  };
  const auto passThrough = [](const std::string& page) { return ScriptResult<std::string>(page); };
  const std::vector<Case> cases = {
      {"fight page", PageResult{fight, parse_uri_or_fail("http://127.0.0.1:9/fight.php"), {}}, passThrough,
       addErrorMessageToPage("Error: tarnwick can't read state!", fight), kPageHeaders},
      {"choice page", PageResult{"c", parse_uri_or_fail("/choice.php"), {}}, passThrough,
       addErrorMessageToPage("Error: tarnwick can't read state!", "c"), kPageHeaders},
      // Only the game's cookies and redirect go along: its framing headers
      // do not belong to the page printer.lua made, and no other header may
      // shape the reply (X-HTTP-Version would set its status line). A type
      // that is not HTML stays the game's own.
      {"headers",
       PageResult{"p",
                  parse_uri_or_fail("/custom-logs?a=1"),
                  {{"Content-Length", "1"},
                   {"Set-Cookie", "a=1"},
                   {"transfer-encoding", "chunked"},
                   {"Location", "/x"},
                   {"CONNECTION", "close"},
                   {"X-Other", "y"},
                   {"X-HTTP-Version", "HTTP/1.0 666"},
                   {"Content-Type", "text/plain"}}},
       passThrough, "printed:p",
       HeaderList{{"Set-Cookie", "a=1"}, {"Location", "/x"}, {"Content-Type", "text/plain"}, kPageHeaders[1]}},
      {"process-page fails", PageResult{"raw", parse_uri_or_fail("/custom-logs"), {{"Set-Cookie", "a=1"}}},
       [](const std::string&) {
         return ScriptResult<std::string>(ScriptFailure{"m", "t"});
       },
       addErrorMessageToPage("process-page.lua error: m\nt", "raw"), kPageHeaders},
      // The page with the red box keeps a type of the game's that is not
      // HTML, so the game's bytes are not run as a page of the proxy.
      {"process-page fails on JSON",
       PageResult{"{\"a\":\"<img>\"}", parse_uri_or_fail("/custom-logs"), {{"Content-Type", "application/json"}}},
       [](const std::string&) {
         return ScriptResult<std::string>(ScriptFailure{"m", "t"});
       },
       addErrorMessageToPage("process-page.lua error: m\nt", "{\"a\":\"<img>\"}"),
       HeaderList{{"Content-Type", "application/json"}, kPageHeaders[1]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    game.setPage("/custom-logs", c.page);
    parts->scripts.process = [&c](const RefType&, const Uri&, const Uri&, const std::string& page, const Params&) {
      return c.process(page);
    };
    const Response reply = dispatch("/custom-logs?pwd=abc123");
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.headers, c.headers);
  }
}

TEST_F(DispatcherTest, OrdinaryRoadRunsTheStagesAfterThoseThatSucceeded) {
  struct Case {
    std::string name;
    std::vector<bool> loads;  // the state load's answers, in turn
    std::string failing;      // the script that fails, if any
    std::string finalPath;
    std::vector<std::string> kinds;
    std::string body;
  };
  const std::string page = "<page /main.php>";
  const std::vector<Case> cases = {
      {"readable",
       {true},
       "",
       "/main.php",
       {"loadState", "intercept", "fetch", "process", "automate", "printer"},
       "printed:" + page},
      {"intercept fails",
       {true},
       "intercept",
       "/main.php",
       {"loadState", "intercept"},
       addErrorMessageToPage("intercept.lua error: intercept failed\ntb", "{ No page loaded. }")},
      {"automate fails",
       {true},
       "automate",
       "/main.php",
       {"loadState", "intercept", "fetch", "process", "automate"},
       addErrorMessageToPage("automate.lua error: automate failed\ntb", page)},
      {"printer fails",
       {true},
       "printer",
       "/main.php",
       {"loadState", "intercept", "fetch", "process", "automate", "printer"},
       addErrorMessageToPage("printer.lua error: printer failed\ntb", page)},
      {"readable after the page",
       {false, true},
       "",
       "/main.php",
       {"loadState", "fetch", "process", "loadState", "automate", "printer"},
       "printed:" + page},
      {"never readable",
       {false, false},
       "",
       "/main.php",
       {"loadState", "fetch", "process", "loadState", "printer"},
       "printed:" + page},
      {"process-page fails",
       {false},
       "process",
       "/main.php",
       {"loadState", "fetch", "process"},
       addErrorMessageToPage("process-page.lua error: process failed\ntb", page)},
      {"afterlife",
       {true, true},
       "",
       "/afterlife.php",
       {"loadState", "intercept", "fetch", "process", "loadState", "automate", "printer"},
       "printed:" + page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parts = standInParts();
    auto loads = std::make_shared<std::vector<bool>>(c.loads);
    parts->state.loadState = [this, loads](const RefType& ref) {
      calls.add("loadState");
      const bool readable = loads->empty() ? false : loads->front();
      if (!loads->empty()) loads->erase(loads->begin());
      if (!readable) throw StateException();
      refSessionData(ref)->characterState.set(std::make_pair(StateIdentity{}, LoadedState{}));
    };
    const auto failing = [&](const std::string& kind, ScriptRunners::PageRunner runner) {
      return [this, kind, runner, fails = c.failing == kind](const RefType& ref, const Uri& r, const Uri& f,
                                                             const std::string& p, const Params& ps) {
        if (!fails) return runner(ref, r, f, p, ps);
        calls.add(kind);
        return ScriptResult<std::string>(ScriptFailure{kind + " failed", "tb"});
      };
    };
    parts->scripts.process = failing("process", parts->scripts.process);
    parts->scripts.automate = failing("automate", parts->scripts.automate);
    parts->scripts.printer = failing("printer", parts->scripts.printer);
    if (c.failing == "intercept")
      parts->scripts.intercept = [this](const RefType&, const Uri&, const Params&, const std::string&) {
        calls.add("intercept");
        return ScriptResult<InterceptResult>(ScriptFailure{"intercept failed", "tb"});
      };
    game.setPage("/main.php", PageResult{page, parse_uri_or_fail(c.finalPath), {{"Content-Length", "16"}}});
    calls.clear();
    const Response reply = dispatch("/main.php", std::nullopt, "PHPSESSID=" + c.name);
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.body, c.body);
    // The game server's headers never reach the browser on this road.
    EXPECT_EQ(reply.headers, kPageHeaders);
    std::vector<std::string> kinds = callKinds();
    kinds.erase(std::remove(kinds.begin(), kinds.end(), "loadApiStatus"), kinds.end());
    EXPECT_EQ(kinds, c.kinds);
  }
}

// The dispatcher reads the page at once: its processing runs on the
// dispatching thread, with no "proxy:process" thread; a page function that
// may be read late still gets one.
TEST_F(DispatcherTest, ThePageFetchStartsNoProcessingThread) {
  std::mutex mutex;
  std::vector<std::string> labels;
  parts->fork = [&](Console& c, std::string label, std::function<void()> action) {
    {
      std::lock_guard lock(mutex);
      labels.push_back(label);
    }
    forks.start(c, std::move(label), std::move(action));
  };
  stateReadable(false);  // so the dispatcher fetches the page itself, not intercept.lua
  EXPECT_EQ(dispatch("/main.php").code, 200);
  forks.joinAll();
  EXPECT_THAT(labels, ::testing::Not(::testing::Contains("proxy:process")));
  const RefType ref = makeRefWith(parts, baseRef());
  EXPECT_TRUE(refProcessPage(ref)(ref, parse_uri_or_fail("/main.php"), std::nullopt).get().success);
  forks.joinAll();
  EXPECT_THAT(labels, ::testing::Contains("proxy:process"));
}

TEST_F(DispatcherTest, TimingLabelsOpenInRoadOrder) {
  stateReadable(true);
  dispatch("/main.php?a=1");
  std::vector<std::string> opened;
  for (const std::string& line : logLines("timing-log.txt"))
    if (const size_t at = line.find(">] "); at != std::string::npos) opened.push_back(line.substr(at + 3));
  EXPECT_THAT(
      opened,
      ElementsAre("make ref for: /main.php?a=1", "run handler for: /main.php?a=1", "intercepting: /main.php?a=1",
                  "fetchpage: /main.php?a=1", "processing: /main.php?a=1", "automating: /main.php?a=1",
                  "run handle request for: /main.php?a=1", "printing: /main.php?a=1", "making response"));
  EXPECT_EQ(forks.labels().front(), "proxy:updatedatafiles");
}

// The data-file check starts only when its stamps may have let an update
// fall due: while both stamp files stay as the last check left them and
// neither stamp has aged out, the check would return at once.
TEST_F(DispatcherTest, TheDataFileCheckStartsOnlyWhenAnUpdateMayBeDue) {
  stateReadable(true);
  const std::string data = channels->globalStuff()->workingDirectory + "cache/data/";
  std::filesystem::create_directories(data);
  const auto stamp = [&](const std::string& name, const std::string& text) {
    writeFileViaTemp(data + name, data, text);
  };
  const auto ours = [&](std::chrono::hours age) { return printStamp({program_user_agent(), clock.now() - age}); };
  int checks = 0;
  parts->updateDataFiles = [&checks](const GlobalRefStuff&) { ++checks; };
  const auto watch = std::make_shared<DataFileUpdateWatch>();
  const auto started = [&] {
    const int before = checks;
    dispatchRequest(parts, sessions.finder(), parse_uri_or_fail("/main.php"), std::nullopt, baseRef(), watch);
    forks.joinAll();
    return checks - before;
  };
  struct Step {
    std::string name;
    std::function<void()> change;
    int checks;
  };
  const Step steps[] = {
      {"no stamps: due every time", [] {}, 1},
      {"again", [] {}, 1},
      {"a fresh update stamp: learnt by the next check", [&] { stamp("last_update", ours(std::chrono::hours(1))); }, 1},
      {"then quiet", [] {}, 0},
      {"a day on: due", [&] { clock.advance(std::chrono::hours(23)); }, 1},
      {"a failed update and a fresh attempt", [&] {
         stamp("last_update", "failed");
         stamp("last_attempt", ours(std::chrono::hours(0)));
       }, 1},
      {"quiet while the attempt is young", [&] { clock.advance(std::chrono::hours(1)); }, 0},
      {"another program's attempt stamp", [&] { stamp("last_attempt", printStamp({"other", clock.now()})); }, 1},
      {"keeps nothing quiet", [] {}, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(started(), step.checks);
  }
}

TEST_F(DispatcherTest, InterceptIsGivenTheRequestTypeAndParameters) {
  stateReadable(true);
  dispatch("/main.php?q=1", Params{{"f", "2"}});
  dispatch("/main.php?q=1", Params{});
  dispatch("/main.php?q=1");
  std::vector<std::string> intercepts;
  for (const std::string& line : calls.lines())
    if (line.rfind("intercept ", 0) == 0) intercepts.push_back(line);
  EXPECT_THAT(intercepts, ElementsAre("intercept /main.php?q=1 [(\"q\",\"1\"),(\"f\",\"2\")] POST",
                                      "intercept /main.php?q=1 [(\"q\",\"1\")] POST",
                                      "intercept /main.php?q=1 [(\"q\",\"1\")] GET"));
}

TEST_F(DispatcherTest, LogoutStoresTheStateFirstAndAlwaysGoesOn) {
  struct Case {
    std::string name;
    bool readable;
    bool storeFails;
    std::vector<std::string> kinds;
    std::vector<std::string> consoleLines;
  };
  const std::vector<Case> cases = {
      {"readable", true, false, {"store", "intercept", "fetch", "process", "automate", "printer"}, {}},
      {"unreadable", false, false, {"fetch", "process", "printer"}, {}},
      {"store fails",
       true,
       true,
       {"store", "intercept", "fetch", "process", "automate", "printer"},
       {"ERROR: Failed to store the state on the game server before logging out: Network error: down"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stateReadable(c.readable);
    parts->state.storeSettingsOnServer = [this, fails = c.storeFails](const RefType&, const std::string& reason) {
      calls.add("store " + reason);
      if (fails) throw NetworkError("down");
    };
    const RefType base = baseRef();
    calls.clear();
    console.clear();
    const Response reply =
        dispatchRequest(parts, sessions.finder(), parse_uri_or_fail("/logout.php"), std::nullopt, base);
    EXPECT_EQ(reply.body, "printed:<page /logout.php>");
    std::vector<std::string> kinds = callKinds();
    for (const char* other : {"loadState", "loadApiStatus"})
      kinds.erase(std::remove(kinds.begin(), kinds.end(), other), kinds.end());
    EXPECT_EQ(kinds, c.kinds);
    if (c.readable) {
      EXPECT_THAT(calls.lines(), Contains("store logging out"));
    }
    std::vector<std::string> errors = console.lines();
    errors.erase(
        std::remove_if(errors.begin(), errors.end(), [](const std::string& l) { return l.rfind("ERROR: ", 0) != 0; }),
        errors.end());
    EXPECT_EQ(errors, c.consoleLines);
  }
}

// A PHP server runs logout.php for "/logout.php/" and anything after it,
// so every place that looks for the logout takes those paths as the
// logout: the cross-site rule refuses it to other sites, the state is
// stored before it, and the session ends after it.
TEST_F(DispatcherTest, EveryPathThatRunsLogoutPhpIsTheLogout) {
  struct Case {
    std::string path;
    bool logout;
  };
  const std::vector<Case> cases = {
      {"/logout.php", true},      {"/logout.php/x", true},  {"/logout.php/", true},
      {"/logout.php/a/b", true},  {"/logout.phpx", false},  {"/logout.php5", false},
      {"/xlogout.php", false},    {"/main.php", false},     {"/logout.php.txt", false},
  };
  stateReadable(true);
  parts->state.storeSettingsOnServer = [this](const RefType&, const std::string& reason) {
    calls.add("store " + reason);
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Request crossSite{"GET", parse_uri_or_fail(c.path + "?q=1"),
                            Headers{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, ""};
    EXPECT_EQ(isRefusedCrossSite(crossSite, 18481), c.logout);

    // A session of its own for each path.
    const RefType base = baseRef("PHPSESSID=round" + std::to_string(++round));
    calls.clear();
    dispatchRequest(parts, sessions.finder(), parse_uri_or_fail(c.path), std::nullopt, base);
    const std::vector<std::string> kinds = callKinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "store"), c.logout ? 1 : 0);
    EXPECT_EQ(refSessionData(base)->ended.load(), c.logout);
  }
}

}  // namespace
}  // namespace tarnwick
