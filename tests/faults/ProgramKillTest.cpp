// The program killed (SIGKILL) while pages and state writes are in flight,
// then started again: every database is intact and holds what was written
// before the kill.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "Util/Console.h"
#include "Util/Database.h"
#include "Util/Sync.h"
#include "faults/FaultRun.h"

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

std::vector<std::string> databaseFiles(const std::string& root) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.path().extension() == ".sqlite3") files.push_back(entry.path().string());
  return files;
}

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

std::string onlyFile(const std::string& root, const std::string& suffix) {
  for (const std::string& file : databaseFiles(root))
    if (file.ends_with(suffix)) return file;
  ADD_FAILURE() << "no " << suffix << " below " << root;
  return "";
}

using testing::eventually;

TEST(ProgramKill, DatabasesStayIntactAndKeepWhatWasWritten) {
  CapturingConsole console;
  testing::FaultRun run(testing::ScriptFiles{{"process-page.lua", kCountingProcessPage}}, true);
  for (int n = 1; n <= 20; ++n) ASSERT_THAT(run.page("/main.php?n=" + std::to_string(n)), HasSubstr("main page"));
  const std::string base = run.tree().baseDirectory();
  const std::string stateDb = onlyFile(base, ".state.sqlite3");
  const std::string logDb = onlyFile(base, ".ascension-log.sqlite3");
  ASSERT_TRUE(eventually([&] { return counterValue(console, stateDb) == "20"; }));
  ASSERT_TRUE(eventually([&] { return pageLoadRows(console, logDb) >= 20; }));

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

  for (const std::string& file : databaseFiles(base)) {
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
  EXPECT_TRUE(eventually([&] { return counterValue(console, stateDb) == "21"; }));
}

}  // namespace
}  // namespace tarnwick
