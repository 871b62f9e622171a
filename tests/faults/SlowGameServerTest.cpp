// The running program against a fake game server that is slow for one
// session's status or for one page: what reaches the game server, and
// when, and what reaches the disk, keep the page road's promises.
//  - A page's status reload is sent right after the page, and its
//    page-load row is written as soon as the page and that status are
//    there: not held for the browser's reply, nor by another session's
//    slow status, nor past the network time limit.
//  - A click whose browser has gone while it waited inside its dispatch is
//    not sent.
//  - An item lookup is sent when a script asks for it, and holds no page
//    past its own time limit.
//  - A chat poll before any page loads the status it needs itself.
#include <signal.h>

#include <gmock/gmock.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Brelm/HttpLowlevel/TcpConn.h"
#include "Util/Console.h"
#include "Util/Database.h"
#include "Logging/LoggingFixture.h"
#include "faults/FaultRun.h"

namespace tarnwick {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::vector<DbRow> pageLoads(const std::string& logDb, const std::string& columns, const std::string& where = "1") {
  CapturingConsole console;
  Database db(logDb);
  return query_db(console, db, "SELECT " + columns + " FROM pageloads WHERE " + where + " ORDER BY idx");
}

void expectIntact(const std::string& base) {
  CapturingConsole console;
  for (const std::string& file : testing::databaseFiles(base)) {
    SCOPED_TRACE(file);
    Database db(file);
    EXPECT_EQ(query_db(console, db, "PRAGMA integrity_check"), std::vector<DbRow>{{"ok"}});
  }
}

// The index of the first request the fake received whose request line
// holds `text`, from `from` on; -1 when none did.
long requestIndex(const std::vector<std::string>& requests, const std::string& text, size_t from = 0) {
  for (size_t i = from; i < requests.size(); ++i)
    if (requests[i].substr(0, requests[i].find("\r\n")).find(text) != std::string::npos) return static_cast<long>(i);
  return -1;
}

// One session's status silent for a minute: the other session's pages are
// served and their rows written at once, and they survive a kill, while
// the silent status's own row still waits within its network time limit.
TEST(SlowStatus, OneSessionsSilentStatusHoldsNoRowOfAnotherSession) {
  testing::FaultRun run({}, true);
  run.fake().control("session=sess2");
  ASSERT_THAT(run.page("/main.php?first=1"), HasSubstr("main page"));
  ASSERT_THAT(run.page("/main.php?first=2", "sess2"), HasSubstr("main page"));
  ASSERT_TRUE(run.waitForPageLoadRows(2));

  run.fake().control("slowstatus=sess1:60");
  ASSERT_THAT(run.page("/main.php?held=1"), HasSubstr("main page"));
  for (int n = 1; n <= 5; ++n)
    ASSERT_THAT(run.page("/main.php?n=" + std::to_string(n), "sess2"), HasSubstr("main page"));
  EXPECT_TRUE(run.waitForPageLoadRows(7));
  run.kill();

  const std::string base = run.tree().baseDirectory();
  expectIntact(base);
  EXPECT_EQ(pageLoads(testing::onlyFile(base, ".ascension-log.sqlite3"), "requestedurl", "requestedurl LIKE '%n=%'"),
            (std::vector<DbRow>{{"/main.php?n=1"}, {"/main.php?n=2"}, {"/main.php?n=3"}, {"/main.php?n=4"},
                                {"/main.php?n=5"}}));
}

// An orderly stop while the status after the last page trickles past the
// network time limit: the page's row is written once that limit has
// passed, with the status after left out, and the program ends in order.
TEST(SlowStatus, AnOrderlyStopWritesTheRowOfAPageWhoseStatusTrickles) {
  testing::FaultRun run({}, 2, 30);
  ASSERT_THAT(run.page("/main.php?n=1"), HasSubstr("main page"));
  ASSERT_TRUE(run.waitForPageLoadRows(1));
  run.fake().control("tricklestatus=sess1:60");
  ASSERT_THAT(run.page("/main.php?n=2"), HasSubstr("main page"));
  run.program().sendSignal(SIGINT);

  const testing::RunningProgram::Ending ending = run.program().waitForEnd();
  EXPECT_TRUE(ending.byItself);
  EXPECT_EQ(ending.exitStatus, 0);
  const std::vector<std::string> lines = run.program().outputLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "INFO: Done! (main finished)");
  EXPECT_THAT(lines, Not(::testing::Contains(HasSubstr("page-load rows were lost"))));
  EXPECT_EQ(pageLoads(testing::onlyFile(run.tree().baseDirectory(), ".ascension-log.sqlite3"),
                      "requestedurl, statusafter IS NULL"),
            (std::vector<DbRow>{{"/main.php?n=1", "0"}, {"/main.php?n=2", "1"}}));
}

// A click whose browser gives up while its dispatch waits for the status
// after the page before it is not sent when its turn comes.
TEST(SlowStatus, AClickWhoseBrowserLeftWhileItsDispatchWaitedIsNotSent) {
  testing::FaultRun run;
  ASSERT_THAT(run.page("/main.php?n=1"), HasSubstr("main page"));
  ASSERT_TRUE(run.waitForPageLoadRows(1));
  run.fake().control("slowstatus=sess1:10");
  ASSERT_THAT(run.page("/main.php?n=2"), HasSubstr("main page"));
  {
    const std::string body = "snarfblat=1";
    TcpConn click(openTCPConnection("127.0.0.1", run.port(), 30s), 30s, "browser");
    click.connWriteBlock("POST /adventure.php HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(run.port()) +
                         "\r\nCookie: PHPSESSID=sess1; appserver=www1\r\nContent-Type: "
                         "application/x-www-form-urlencoded\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
    click.connFlush();
    std::this_thread::sleep_for(300ms);
    click.connClose();
  }
  EXPECT_TRUE(
      run.program().waitForOutputLine("INFO: browser closed the connection, request not sent: /adventure.php"));
  run.fake().control("slowstatus=sess1:0");
  EXPECT_THAT(run.page("/main.php?n=3"), HasSubstr("main page"));
  EXPECT_EQ(requestIndex(run.fake().requests(), "/adventure.php"), -1);
}

// Loads five pages, then one the fake holds, from automate.lua of a page
// asked for with "loop=1".
constexpr const char* kLoopingAutomate = R"LUA(
return function(request)
  if string.find(request.requestquery or "", "loop=1", 1, true) then
    for n = 1, 5 do raw_submit_page("GET", "/main.php", {{key = "n", value = tostring(n)}}) end
    raw_submit_page("GET", "/choice.php")
  end
  return request.text
end
)LUA";

// The rows of the pages a script loop has loaded are on disk while the
// loop still runs (the browser's reply not written yet), and a kill then
// keeps them.
TEST(ScriptedPages, RowsOfALoopsPagesAreOnDiskBeforeItsReplyAndSurviveAKill) {
  // The held page ends at the network time limit, well before the test's
  // browser gives up on the reply (30 seconds).
  testing::FaultRun run({{"automate.lua", kLoopingAutomate}}, 10, 30);
  ASSERT_THAT(run.page("/main.php"), HasSubstr("main page"));
  ASSERT_TRUE(run.waitForPageLoadRows(1));
  run.fake().control("holdpath=/choice.php");
  std::atomic<bool> answered{false};
  std::thread browser([&] {
    try {
      run.page("/main.php?loop=1");
      answered.store(true);
    } catch (...) {
      // The program is gone.
    }
  });
  // The first page, the looping page and its five loads.
  EXPECT_TRUE(run.waitForPageLoadRows(7));
  EXPECT_FALSE(answered.load()) << "the rows came only with the reply";
  EXPECT_NE(requestIndex(run.fake().requests(), "/choice.php"), -1);
  run.kill();
  run.fake().control("holdpath=");
  browser.join();

  const std::string base = run.tree().baseDirectory();
  expectIntact(base);
  EXPECT_EQ(pageLoads(testing::onlyFile(base, ".ascension-log.sqlite3"), "requestedurl"),
            (std::vector<DbRow>{{"/main.php"},
                                {"/main.php?loop=1"},
                                {"/main.php?n=1"},
                                {"/main.php?n=2"},
                                {"/main.php?n=3"},
                                {"/main.php?n=4"},
                                {"/main.php?n=5"}}));
}

// printer.lua that takes a second of work.
constexpr const char* kSlowPrinter = R"LUA(
return function(request)
  local start = os.clock()
  while os.clock() - start < 1 do end
  return request.text
end
)LUA";

// The milliseconds of the first http-log.txt line for `text` after the
// line for `after`; negative when there is none yet.
double loggedMilliseconds(const std::string& httpLog, const std::string& after, const std::string& text) {
  bool seen = false;
  for (const std::string& line : testing::splitLines(testing::readFile(httpLog))) {
    if (!seen) {
      seen = line.find(after) != std::string::npos;
      continue;
    }
    if (line.find(text) == std::string::npos) continue;
    const size_t open = line.find("] ", line.find("UTC")) + 2;
    const size_t bracket = line.find('[', open);
    return std::strtod(line.c_str() + bracket + 1, nullptr);
  }
  return -1;
}

// The status request after a page reaches the game server while the page's
// scripts still run, and http-log.txt gives it its own time, without the
// wait for the page's printer.lua.
TEST(ScriptedPages, TheStatusReloadGoesOutRightAfterItsPageAndLogsItsOwnTime) {
  testing::FaultRun run({{"printer.lua", kSlowPrinter}}, true);
  ASSERT_THAT(run.page("/main.php"), HasSubstr("main page"));
  ASSERT_TRUE(run.waitForPageLoadRows(1));
  const size_t before = run.fake().requests().size();
  ASSERT_THAT(run.page("/main.php?timed=1"), HasSubstr("main page"));
  const std::vector<std::string> requests = run.fake().requests();
  const long page = requestIndex(requests, "/main.php?timed=1", before);
  ASSERT_NE(page, -1);
  EXPECT_NE(requestIndex(requests, "/api.php?what=status", page + 1), -1)
      << "the status request was not sent before the reply";

  ASSERT_TRUE(run.waitForPageLoadRows(2));
  const std::string httpLog = run.tree().resources() + "logs/info/http-log.txt";
  double milliseconds = -1;
  EXPECT_TRUE(testing::eventually([&] {
    milliseconds = loggedMilliseconds(httpLog, "/main.php?timed=1", "/api.php?what=status");
    return milliseconds >= 0;
  }));
  EXPECT_LT(milliseconds, 1000.0) << testing::readFile(httpLog);
}

// automate.lua that asks for an item and never runs the lookup it gets
// ("lookup=1"), or asks for one and then loads a page ("lookup=2").
constexpr const char* kLookingUpAutomate = R"LUA(
return function(request)
  local query = request.requestquery or ""
  if string.find(query, "lookup=1", 1, true) then get_api_itemid_info(1) end
  if string.find(query, "lookup=2", 1, true) then
    get_api_itemid_info(1)
    return raw_submit_page("GET", "/main.php", {{key = "behind", value = "1"}})
  end
  return request.text
end
)LUA";

// An item lookup reaches the game server when the script asks for it,
// whether or not the script ever reads it; and a page queued behind a
// lookup whose answer trickles still answers within its own time limit.
TEST(ScriptedPages, AnItemLookupIsSentWhenAskedAndHoldsNoPagePastItsLimit) {
  testing::FaultRun run({{"automate.lua", kLookingUpAutomate}}, 2, 30);
  ASSERT_THAT(run.page("/main.php?lookup=1"), HasSubstr("main page"));
  EXPECT_TRUE(testing::eventually([&] { return requestIndex(run.fake().requests(), "what=item") != -1; }));

  run.fake().control("itemtrickle=10");
  EXPECT_THAT(run.page("/main.php?lookup=2"),
              HasSubstr("did not complete within 2 seconds (TARNWICK_NETWORK_TIMEOUT)"));
}

// chat.lua that reads the chat state, which needs the character's status.
constexpr const char* kChatStateReader = R"LUA(
return function(request)
  return "chat state: [" .. get_chat_state("x") .. "]"
end
)LUA";

// A chat poll before any page (right after a start, with the chat open)
// loads the status that its chat.lua needs instead of waiting for a load
// that no page makes.
TEST(ScriptedPages, AChatPollBeforeAnyPageLoadsTheStatusItself) {
  testing::FaultRun run(testing::ScriptFiles{{"chat.lua", kChatStateReader}});
  EXPECT_THAT(run.page("/newchatmessages.php?lasttime=0"), HasSubstr("chat state: []"));
  EXPECT_THAT(run.program().outputLines(), Not(::testing::Contains(HasSubstr("chat error"))));
}

}  // namespace
}  // namespace tarnwick
