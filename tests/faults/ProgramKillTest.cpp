// The program killed (SIGKILL) while pages and state writes are in flight,
// then started again: every database is intact and holds what was written
// before the kill, and the state writes of a page were committed together.
// And the program stopped by SIGINT, SIGTERM or SIGHUP with a page in
// flight: the page is answered, every answered page has its page-load row,
// and the program ends in order; a second signal ends it at once. The
// shutdown page stops it as a stop signal does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gmock/gmock.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "Util/Console.h"
#include "Util/Database.h"
#include "Util/Sync.h"
#include "faults/FaultRun.h"
#include "Util/Eventually.h"

namespace tarnwick {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Stores the request's "n" in the session's state on every page.
constexpr const char* kCountingProcessPage = R"LUA(
return function(request)
  local n = string.match(request.requestquery or "", "n=(%d+)")
  if n then set_state("session", "counter", n) end
  return request.text
end
)LUA";

std::optional<std::string> counterValue(Console& console, const std::string& stateDb) {
  Database db(stateDb);
  for (const DbRow& table : query_db(console, db, "SELECT name FROM sqlite_master WHERE name LIKE 'session_%'"))
    for (const DbRow& row : query_db(console, db, "SELECT value FROM " + *table[0] + " WHERE name = 'counter'"))
      return row[0];
  return std::nullopt;
}

long pageLoadRows(Console& console, const std::string& logDb) {
  Database db(logDb);
  return std::stol(*query_db(console, db, "SELECT COUNT(*) FROM pageloads")[0][0]);
}

// Stores 1 .. n as the session variables "b1" .. "b" + n, one by one, when
// the request asks for a burst of n.
constexpr const char* kBurstProcessPage = R"LUA(
return function(request)
  local n = tonumber(string.match(request.requestquery or "", "burst=(%d+)")) or 0
  for i = 1, n do set_state("session", "b" .. i, tostring(i)) end
  return request.text
end
)LUA";

// The values of the session variables "b1", "b2" ..., in that order, up to
// the first one missing.
std::vector<std::string> burstValues(Console& console, const std::string& stateDb) {
  Database db(stateDb, Database::Access::ReadOnly);
  std::vector<std::string> values;
  for (const DbRow& table : query_db(console, db, "SELECT name FROM sqlite_master WHERE name LIKE 'session_%'"))
    for (;;) {
      const std::string name = "b" + std::to_string(values.size() + 1);
      const std::vector<DbRow> rows = query_db(console, db, "SELECT value FROM " + *table[0] + " WHERE name = ?", {name});
      if (rows.empty()) break;
      values.push_back(*rows[0][0]);
    }
  return values;
}

// The transactions committed to a database's write-ahead log since the log
// last started over: the frames that end a commit (only their header holds
// the size of the database). Frames left over from before the log started
// over carry other salts than the log's header.
long walCommits(const std::string& database) {
  std::ifstream in(database + "-wal", std::ios::binary);
  const std::string wal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto word = [&](size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(wal[at + i]);
    return value;
  };
  constexpr size_t kLogHeader = 32;
  constexpr size_t kFrameHeader = 24;
  if (wal.size() < kLogHeader) return 0;
  const size_t frameSize = kFrameHeader + word(8);
  long commits = 0;
  for (size_t frame = kLogHeader; frame + frameSize <= wal.size(); frame += frameSize) {
    if (word(frame + 8) != word(16) || word(frame + 12) != word(20)) break;
    if (word(frame + 4) != 0) ++commits;
  }
  return commits;
}

TEST(ProgramKill, DatabasesStayIntactAndKeepWhatWasWritten) {
  CapturingConsole console;
  testing::FaultRun run(testing::ScriptFiles{{"process-page.lua", kCountingProcessPage}}, true);
  for (int n = 1; n <= 20; ++n) ASSERT_THAT(run.page("/main.php?n=" + std::to_string(n)), HasSubstr("main page"));
  const std::string base = run.tree().baseDirectory();
  const std::string stateDb = testing::onlyFile(base, ".state.sqlite3");
  const std::string logDb = testing::onlyFile(base, ".ascension-log.sqlite3");
  ASSERT_TRUE(testing::eventually([&] { return counterValue(console, stateDb) == "20"; }));
  ASSERT_TRUE(testing::eventually([&] { return pageLoadRows(console, logDb) >= 20; }));

  // Pages from four browsers at once; the kill comes once twenty of them
  // have been answered, with more in flight.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  Slot<bool> enough;
  std::vector<std::thread> browsers;
  for (int b = 0; b < 4; ++b)
    browsers.emplace_back([&, b] {
      for (int i = 0; !stop.load(); ++i) {
        try {
          run.page("/main.php?n=" + std::to_string(1000 + 100 * b + i));
        } catch (...) {
          return;  // the program is gone
        }
        if (answered.fetch_add(1) + 1 == 20) enough.set(true);
      }
    });
  EXPECT_TRUE(enough.waitFor(60s));
  run.kill();
  stop.store(true);
  for (std::thread& browser : browsers) browser.join();

  for (const std::string& file : testing::databaseFiles(base)) {
    SCOPED_TRACE(file);
    Database db(file);
    EXPECT_EQ(query_db(console, db, "PRAGMA integrity_check"), std::vector<DbRow>{{"ok"}});
  }
  const std::optional<std::string> counter = counterValue(console, stateDb);
  ASSERT_TRUE(counter);
  EXPECT_TRUE(*counter == "20" || std::stol(*counter) >= 1000) << *counter;
  EXPECT_GE(pageLoadRows(console, logDb), 20);

  run.start();
  EXPECT_THAT(run.page("/main.php?n=21"), HasSubstr("main page"));
  EXPECT_TRUE(testing::eventually([&] { return counterValue(console, stateDb) == "21"; }));
}

TEST(ProgramKill, APagesStateWritesAreCommittedTogetherAndKeptThroughTheKill) {
  constexpr int kVariables = 40;  // each with its stamp: twice as many writes
  CapturingConsole console;
  testing::FaultRun run(testing::ScriptFiles{{"process-page.lua", kBurstProcessPage}}, true);
  // The first page loads the state, making its tables; the log then holds
  // only what the next page writes.
  ASSERT_THAT(run.page("/main.php"), HasSubstr("main page"));
  const std::string stateDb = testing::onlyFile(run.tree().baseDirectory(), ".state.sqlite3");
  const long before = walCommits(stateDb);

  ASSERT_THAT(run.page("/main.php?burst=" + std::to_string(kVariables)), HasSubstr("main page"));
  std::vector<std::string> expected;
  for (int i = 1; i <= kVariables; ++i) expected.push_back(std::to_string(i));
  ASSERT_TRUE(testing::eventually([&] { return burstValues(console, stateDb) == expected; }));
  run.kill();

  // One commit, and one sync of the disk, for the writes that wait for the
  // writer together, instead of one for each write.
  EXPECT_LT(walCommits(stateDb) - before, kVariables);
  Database db(stateDb);
  EXPECT_EQ(query_db(console, db, "PRAGMA integrity_check"), std::vector<DbRow>{{"ok"}});
  EXPECT_EQ(burstValues(console, stateDb), expected);
}

// Puts the per-run shutdown key in front of every page.
constexpr const char* kKeyPrinter = R"LUA(
return function(request)
  return "<key>" .. get_shutdown_secret_key() .. "</key>" .. request.text
end
)LUA";

// The errno of a connect to the loopback address of the family at the port;
// 0 when it connected.
int connectFailure(int family, int port) {
  const Socket socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    *v6 = sockaddr_in6{AF_INET6, htons(static_cast<uint16_t>(port)), 0, in6addr_loopback, 0};
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *v4;
  }
  return ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), length) == 0 ? 0 : errno;
}

// Stopped by a signal or by the shutdown page (0 below), the program takes
// no more connections at once, on either address, without another
// connection coming; it answers the page in flight and ends in order.
TEST(ProgramStop, StopSignalOrShutdownPageAnswersThePageInFlightAndKeepsEveryRow) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, 0}) {
    SCOPED_TRACE(signal != 0 ? strsignal(signal) : "the shutdown page");
    CapturingConsole console;
    testing::FaultRun run(testing::ScriptFiles{{"printer.lua", kKeyPrinter}}, true);
    const int port = run.port();
    std::string key;
    for (int n = 1; n <= 5; ++n) {
      const std::string page = run.page("/main.php?n=" + std::to_string(n));
      ASSERT_THAT(page, HasSubstr("main page"));
      const size_t at = page.find("<key>") + 5;
      key = page.substr(at, page.find("</key>") - at);
    }
    // Once the rows are in, the next request the game server gets comes
    // from the page below.
    ASSERT_TRUE(run.waitForPageLoadRows(5));
    const std::string logDb = testing::onlyFile(run.tree().baseDirectory(), ".ascension-log.sqlite3");
    bool onIpv6 = false;
    for (const std::string& line : run.program().outputLines())
      onIpv6 = onIpv6 || line.find("http://[::1]:" + std::to_string(port) + "/") != std::string::npos;

    // A page held up by the game server when the stop comes.
    run.fake().control("hold=1");
    const size_t before = run.fake().requests().size();
    std::string inFlight;
    std::thread browser([&] { inFlight = run.page("/main.php?n=6"); });
    EXPECT_TRUE(testing::eventually([&] { return run.fake().requests().size() > before; }));
    if (signal != 0) run.program().sendSignal(signal);
    else EXPECT_THAT(run.page("/tarnwick-shutdown?secretkey=" + key), HasSubstr("Closing."));
    EXPECT_TRUE(run.program().waitForOutputLine("Shutting down."));
    EXPECT_EQ(connectFailure(AF_INET, port), ECONNREFUSED);
    if (onIpv6) {
      EXPECT_EQ(connectFailure(AF_INET6, port), ECONNREFUSED);
    }
    run.fake().control("hold=0");
    browser.join();
    EXPECT_THAT(inFlight, HasSubstr("main page"));

    const testing::RunningProgram::Ending ending = run.program().waitForEnd();
    EXPECT_TRUE(ending.byItself);
    EXPECT_EQ(ending.exitStatus, 0);
    ASSERT_FALSE(run.program().outputLines().empty());
    EXPECT_EQ(run.program().outputLines().back(), "INFO: Done! (main finished)");
    std::string printed;
    for (const std::string& line : run.program().outputLines()) printed += line + "\n";
    EXPECT_EQ(pageLoadRows(console, logDb), 6) << printed;
  }
}

TEST(ProgramStop, SecondSignalEndsTheProgramAtOnce) {
  testing::FaultRun run({}, true);
  ASSERT_THAT(run.page("/main.php"), HasSubstr("main page"));
  ASSERT_TRUE(run.waitForPageLoadRows(1));
  run.fake().control("hold=1");
  const size_t before = run.fake().requests().size();
  std::thread browser([&] {
    try {
      run.page("/main.php?n=1");
    } catch (...) {
      // The program is gone.
    }
  });
  ASSERT_TRUE(testing::eventually([&] { return run.fake().requests().size() > before; }));
  run.program().sendSignal(SIGINT);
  ASSERT_TRUE(run.program().waitForOutputLine("Shutting down."));
  run.program().sendSignal(SIGINT);
  const testing::RunningProgram::Ending ending = run.program().waitForEnd();
  run.fake().control("hold=0");
  browser.join();
  EXPECT_TRUE(ending.byItself);
  EXPECT_EQ(ending.signal, SIGINT);
}

}  // namespace
}  // namespace tarnwick
