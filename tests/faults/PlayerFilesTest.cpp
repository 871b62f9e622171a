// The running program and the player's files: its databases stay usable
// when other programs open them too, a damaged log never blocks play, and
// what it creates is private to the player.
#include <gmock/gmock.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "Logging/LoggingFixture.h"
#include "Util/Console.h"
#include "Util/Database.h"
#include "Util/Form.h"
#include "Util/UtilTypes.h"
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

// The count that the query gives; -1 while the program has not made the
// file and its tables yet.
long countOf(Console& console, const std::string& path, const std::string& countQuery) {
  try {
    Database db(path, Database::Access::ReadOnly);
    return std::stol(*query_db(console, db, countQuery)[0][0]);
  } catch (const TarnwickException&) {
    return -1;
  }
}

long numberedPageRows(Console& console, const std::string& logDb) {
  return countOf(console, logDb, "SELECT COUNT(*) FROM pageloads WHERE requestedurl LIKE '/main.php?n=%'");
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

long publicChatRows(Console& console, const std::string& chatDb) {
  return countOf(console, chatDb, "SELECT COUNT(*) FROM public");
}

// A chat log that is damaged, or that cannot be opened at all, never keeps
// the program from starting and serving; a damaged one is kept aside and a
// new one takes the chat, and one that could not be opened is opened once
// it can be.
TEST(PlayerFiles, AChatLogThatCannotBeUsedNeverBlocksTheStart) {
  struct Case {
    std::string name;
    bool directory;  // else random bytes
    std::string errorStart;
  };
  for (const Case& c : {Case{"random bytes", false, "ERROR: the database "},
                        Case{"a directory", true, "ERROR: the chat log cannot be opened: "}}) {
    SCOPED_TRACE(c.name);
    CapturingConsole console;
    testing::FaultRun run;
    run.kill();
    const std::string chatDb = run.tree().baseDirectory() + "logs/chat/chat-log.sqlite3";
    for (const char* side : {"", "-wal", "-shm"}) std::filesystem::remove(chatDb + side);
    std::string noise(4096, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
    if (c.directory) std::filesystem::create_directory(chatDb);
    else std::ofstream(chatDb, std::ios::binary) << noise;

    run.start();
    EXPECT_THAT(run.page("/main.php"), HasSubstr("main page"));
    std::vector<std::string> errors;
    for (const std::string& line : run.program().outputLines())
      if (line.starts_with("ERROR")) errors.push_back(line);
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_TRUE(errors[0].starts_with(c.errorStart)) << errors[0];
    if (c.directory) {
      run.page("/newchatmessages.php?lasttime=0");  // not stored: no file
      std::filesystem::remove(chatDb);
    } else {
      std::string aside;
      for (const auto& entry : std::filesystem::directory_iterator(run.tree().baseDirectory() + "logs/chat"))
        if (entry.path().filename().string().starts_with("chat-log.sqlite3.damaged-")) aside = entry.path();
      EXPECT_THAT(errors[0], HasSubstr(chatDb));
      EXPECT_THAT(errors[0], HasSubstr(aside));
      EXPECT_EQ(testing::readFile(aside), noise);
    }
    run.page("/newchatmessages.php?lasttime=0");
    EXPECT_TRUE(testing::eventually([&] { return publicChatRows(console, chatDb) == 1; }));
  }
}

// What the program makes below its directories is the player's alone,
// whatever the umask: directories 0700, files 0600, SQLite's side files
// and files written through a temporary name included.
TEST(PlayerFiles, WhatTheProgramCreatesIsPrivateUnderTheUsualUmask) {
  const mode_t before = ::umask(022);
  CapturingConsole console;
  testing::FaultRun run(testing::ScriptFiles{
      {"chat.lua", "return function(request) set_chat_state('seen', '1') return request.text end"},
      // A file that a script writes itself, with Lua's own io library.
      {"process-page.lua",
       "return function(request) local f = io.open('logs/parsed/made-by.a-script', 'wb') f:write('x') f:close() "
       "return request.text end"}});
  ::umask(before);
  loadNumberedPages(run, 1, 3);
  run.page("/newchatmessages.php?lasttime=0");
  run.page("/custom-logs?which=Tester-5&pwd=abc123");
  const std::string base = run.tree().baseDirectory();
  ASSERT_TRUE(testing::eventually([&] { return publicChatRows(console, base + "logs/chat/chat-log.sqlite3") == 1; }));
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(base + "state/chat-Tester.state"); }));

  namespace fs = std::filesystem;
  // The directories the program made, with everything below them.
  const std::string resources = run.tree().resources();
  std::set<std::string> kinds;
  for (const std::string& root : {base, resources + "logs", resources + "cache/files"}) {
    std::vector<fs::path> paths{root};
    for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path());
    for (const fs::path& path : paths) {
      const fs::file_status status = fs::symlink_status(path);
      const bool directory = fs::is_directory(status);
      const int mode = static_cast<int>(status.permissions());
      EXPECT_EQ(mode, directory ? 0700 : 0600) << path << " has " << std::oct << mode;
      const std::string name = path.filename().string();
      kinds.insert(directory ? "directory" : name.substr(name.find('.')));
    }
  }
  // Every kind of file was there to be checked.
  for (const std::string kind : {".ascension-log.sqlite3", ".ascension-log.sqlite3-wal", ".state.sqlite3",
                                 ".state.sqlite3-shm", ".sqlite3", ".txt", ".state", ".state.lock", ".a-script"})
    EXPECT_TRUE(kinds.contains(kind)) << kind << " in " << ::testing::PrintToString(kinds);
}

// The program's own files are private whatever the umask, but the browser
// it opens keeps the umask the player started it with: the browser's
// downloads are the player's to share as the player sees fit.
TEST(PlayerFiles, TheBrowserIsOpenedWithThePlayersUmask) {
  for (const mode_t playerUmask : {mode_t{022}, mode_t{027}, mode_t{002}}) {
    SCOPED_TRACE(playerUmask);
    const testing::ProgramTree tree(true, false);
    const std::string seen = tree.path("opener-umask");
    std::ofstream(tree.path("fakebin/xdg-open"), std::ios::binary | std::ios::trunc)
        << "#!/bin/sh\numask > '" << seen << "'\nprintf '%s\\n' \"$1\" > \"$TARNWICK_TEST_OPENED\"\n";
    const mode_t before = ::umask(playerUmask);
    testing::RunningProgram program(tree, {}, {{"TARNWICK_PORT", "0"}});
    ::umask(before);
    ASSERT_GT(program.listeningPort(), 0);
    char expected[8];
    std::snprintf(expected, sizeof expected, "%04o\n", static_cast<unsigned>(playerUmask));
    EXPECT_EQ(testing::readFile(seen), expected);
  }
}

// At start the program removes the temporary files an ended run of it left
// (its own names, in its own directories), never one that a running
// program still writes, nor any other file.
TEST(PlayerFiles, LeftoverTemporaryFilesAreRemovedAtStart) {
  testing::FaultRun run;
  run.kill();
  const std::string base = run.tree().baseDirectory();
  const std::string resources = run.tree().resources();
  struct Case {
    std::string path;
    bool heldByARunningWriter;
    bool removed;
  };
  const std::vector<Case> cases{
      {base + "state/temp-fileAbC123.tmp", false, true},
      {resources + "cache/files/temp-file9zZ0aa.tmp", false, true},
      {resources + "cache/data/temp-fileq1w2e3.tmp", false, true},
      {resources + "logs/parsed/temp-fileQWERTY.tmp", false, true},
      {resources + "temp-file000000.tmp", false, true},
      {base + "state/temp-fileHeld00.tmp", true, false},
      {base + "state/temp-fileAbC12.tmp", false, false},
      {base + "state/temp-fileAbC1234.tmp", false, false},
      {base + "state/temp-fileAbC123.tmp.keep", false, false},
      {base + "state/my-temp-fileAbC123.tmp", false, false},
      {base + "state/temp-fileAb-123.tmp", false, false},
      {resources + "scripts/temp-fileAbC123.tmp", false, false},
      {base + "logs/raw/temp-fileAbC123.tmp", false, false},
  };
  std::vector<int> held;
  for (const Case& c : cases) {
    std::filesystem::create_directories(std::filesystem::path(c.path).parent_path());
    std::ofstream(c.path, std::ios::binary) << "part of a file";
    if (!c.heldByARunningWriter) continue;
    held.push_back(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.back(), LOCK_EX), 0);
  }
  run.start();
  EXPECT_THAT(run.page("/main.php"), HasSubstr("main page"));
  for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(c.path), !c.removed) << c.path;
  EXPECT_THAT(run.program().outputLines(),
              ::testing::Contains("INFO: removed the leftover temporary file " + base + "state/temp-fileAbC123.tmp"));
  for (const int fd : held) ::close(fd);
}

// After an ascension in the middle of a session the program still holds
// the finished ascension's log open; the compression pass of the next
// login leaves that log alone.
TEST(PlayerFiles, TheCompressionPassLeavesALogTheProgramHoldsOpen) {
  CapturingConsole console;
  testing::FaultRun run;
  run.fake().control("account=tester:d41d8cd98f00b204e9800998ecf8427e");  // the empty password
  loadNumberedPages(run, 1, 3);
  const std::string logDb = testing::onlyFile(run.tree().baseDirectory(), "Tester-5.ascension-log.sqlite3");
  ASSERT_TRUE(testing::eventually([&] { return numberedPageRows(console, logDb) == 3; }));

  run.fake().control(formEncode({{"status", R"({"status":{"name":"Tester","turnsplayed":"123","ascensions":5,)"
                                            R"("daysthisrun":"1","pwd":"abc123"}})"}}));
  EXPECT_THAT(testing::requestTo(run.port(),
                                 "POST /login.php HTTP/1.1\r\nCookie: PHPSESSID=sess1\r\n"
                                 "Content-Type: application/x-www-form-urlencoded\r\n",
                                 "loginname=tester&password="),
              HasSubstr("Set-Cookie: PHPSESSID=sess1;"));
  EXPECT_TRUE(run.program().waitForOutputLine("INFO: not compressing " + logDb +
                                              ": it has a journal beside it and may still be in use"))
      << ::testing::PrintToString(run.program().outputLines());
  EXPECT_FALSE(std::filesystem::exists(logDb + ".bz2"));
  EXPECT_EQ(numberedPageRows(console, logDb), 3);
  Database db(logDb);
  EXPECT_EQ(query_db(console, db, "PRAGMA integrity_check"), std::vector<DbRow>{{"ok"}});
}

}  // namespace
}  // namespace tarnwick
