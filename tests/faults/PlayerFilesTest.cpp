// The running program and the player's files: its databases stay usable
// when other programs open them too, a damaged log never blocks play, and
// what it creates is private to the player.
#include <gmock/gmock.h>
#include <sys/wait.h>

#include "Util/Console.h"
#include "Util/Database.h"
#include "faults/FaultRun.h"
#include "support/Spawn.h"

namespace tarnwick {
namespace {

using ::testing::HasSubstr;

// Opens the database with Python's own SQLite module in a process of its
// own, reads from it and closes it: what the sqlite3 shell or a player's
// script does.
void openAndCloseElsewhere(const std::string& path) {
  const pid_t pid = testing::spawnChild(
      {"/usr/bin/python3", "-c",
       "import sqlite3, sys\n"
       "c = sqlite3.connect(sys.argv[1])\n"
       "c.execute('SELECT COUNT(*) FROM pageloads').fetchall()\n"
       "c.close()\n",
       path},
      nullptr, testing::ChildOutput::descriptor(STDERR_FILENO), testing::ChildOutput::descriptor(STDERR_FILENO));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

long numberedPageRows(Console& console, const std::string& logDb) {
  Database db(logDb);
  return std::stol(
      *query_db(console, db, "SELECT COUNT(*) FROM pageloads WHERE requestedurl LIKE '/main.php?n=%'")[0][0]);
}

void loadNumberedPages(testing::FaultRun& run, int from, int to) {
  for (int n = from; n <= to; ++n) ASSERT_THAT(run.page("/main.php?n=" + std::to_string(n)), HasSubstr("main page"));
}

TEST(PlayerFiles, ParsingTheCurrentLogKeepsPageLoggingWhenAnotherProcessOpensTheLog) {
  CapturingConsole console;
  testing::FaultRun run;
  loadNumberedPages(run, 1, 6);
  const std::string logDb = testing::onlyFile(run.tree().baseDirectory(), "Tester-5.ascension-log.sqlite3");
  ASSERT_TRUE(testing::eventually([&] { return numberedPageRows(console, logDb) == 6; }));

  EXPECT_THAT(run.page("/custom-logs?which=Tester-5&pwd=abc123"), HasSubstr("No ascension turns found"));
  openAndCloseElsewhere(logDb);
  loadNumberedPages(run, 7, 16);

  EXPECT_TRUE(testing::eventually([&] { return numberedPageRows(console, logDb) == 16; }))
      << numberedPageRows(console, logDb);
  Database db(logDb);
  EXPECT_EQ(query_db(console, db, "PRAGMA integrity_check"), std::vector<DbRow>{{"ok"}});
}

}  // namespace
}  // namespace tarnwick
