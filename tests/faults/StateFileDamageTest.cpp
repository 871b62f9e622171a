// The character's state database damaged while the program is stopped, or
// its folder lost while it runs: the program leaves the file as it is and
// tells the player, on the login and on every page, which file cannot be
// read and why; its own pages answer with that message instead of going to
// the game.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Util/Console.h"
#include "Util/Database.h"
#include "faults/FaultRun.h"
#include "support/ReadOnlyPath.h"

namespace tarnwick {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kStateFile = "character-Tester.state.sqlite3";

std::string bytesOf(const std::string& path) {
  std::stringstream bytes;
  bytes << std::ifstream(path, std::ios::binary).rdbuf();
  return bytes.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string loginThrough(int port) {
  return testing::talkTo(port,
                         "POST /login.php HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=before\r\n"
                         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 26\r\n\r\n"
                         "loginname=tester&password=");
}

std::string unreadableBox(const std::string& cause) {
  return "Error: tarnwick cannot read the state database " + std::string(kStateFile) + ": " + cause;
}

// The login, the pages after it and the program's own pages all carry the
// box of the unreadable state database, and its own pages do not go to
// the game.
void expectEveryPageNames(testing::FaultRun& run, const std::string& cause) {
  const std::string box = unreadableBox(cause);
  EXPECT_THAT(loginThrough(run.port()), HasSubstr(box));
  EXPECT_THAT(run.page("/main.php"), HasSubstr(box));
  EXPECT_THAT(run.page("/main.php"), HasSubstr(box));
  EXPECT_THAT(run.page("/custom-settings?pwd=abc123"), HasSubstr(box));
  EXPECT_THAT(run.fake().requests(), Not(::testing::Contains(HasSubstr("custom-settings"))));
  EXPECT_THAT(run.program().outputLines(), Not(::testing::Contains(HasSubstr("fight or choice"))));
}

TEST(StateFileDamage, TheFileStaysAsItIsAndEveryPageNamesItAndTheCause) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> damage;
    std::string cause;
    bool mendedWhileRunning;  // put right while the program runs, the next page reads it
  };
  const std::vector<Case> cases = {
      {"truncated", [](const std::string& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2); },
       "database disk image is malformed", false},
      {"garbage", [](const std::string& p) { writeBytes(p, std::string(8192, '\x5a')); }, "file is not a database",
       true},
      {"a directory",
       [](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       "unable to open database file", true},
      {"read-only", nullptr, "attempt to write a readonly database", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingConsole console;
    testing::FaultRun run;
    run.fake().control("account=tester:d41d8cd98f00b204e9800998ecf8427e");  // the empty password
    ASSERT_THAT(run.page("/main.php"), HasSubstr("main page"));
    run.program().terminate();
    const std::string stateDir = run.tree().baseDirectory() + "state/";
    const std::string path = stateDir + kStateFile;
    {
      // Everything into the file itself, with no write-ahead log beside it.
      Database db(path);
      exec_db(console, db, "CREATE TABLE IF NOT EXISTS character(name TEXT NOT NULL, value TEXT NOT NULL)");
      exec_db(console, db, "INSERT INTO character VALUES('kept', 'yes')");
      exec_db(console, db, "PRAGMA journal_mode=DELETE");
    }
    const std::string intact = bytesOf(path);
    std::unique_ptr<testing::ReadOnlyPath> readOnly;
    if (c.damage) {
      c.damage(path);
    } else {
      // The file alone (a read-only folder ends the start): by a read-only
      // mount, as root may make it; the engine's cause differs for a file
      // that is read-only by its mode.
      readOnly = std::make_unique<testing::ReadOnlyPath>(path);
      if (!readOnly->readOnly() || readOnly->byMode()) {
        std::cout << "skipped the read-only case: no read-only mount (" << readOnly->error() << ")\n";
        continue;
      }
    }
    const bool isDirectory = std::filesystem::is_directory(path);
    const std::string before = isDirectory ? "" : bytesOf(path);
    run.start();

    expectEveryPageNames(run, c.cause);
    if (isDirectory) EXPECT_TRUE(std::filesystem::is_directory(path));
    else EXPECT_EQ(bytesOf(path), before);

    if (c.mendedWhileRunning) {
      std::filesystem::remove_all(path);
      writeBytes(path, intact);
      EXPECT_THAT(run.page("/main.php"), Not(HasSubstr("cannot read the state database")));
    }
    run.kill();
  }
}

// The state folder lost or made read-only while the program runs, with
// the state loaded: the open database would take the writes into a file
// that is no longer there, or the folder takes none, so every page says
// the state cannot be read, as for a damaged file, until it is put right.
TEST(StateFileDamage, AStateFolderLostWhileRunningIsNamedOnEveryPage) {
  struct Case {
    std::string name;
    // Loses the state folder; what it returns undoes that when it goes.
    std::function<std::unique_ptr<testing::ReadOnlyPath>(const std::string& base)> lose;
    std::string cause;  // "<S>" stands for the state folder
  };
  namespace fs = std::filesystem;
  const std::vector<Case> cases = {
      {"state folder removed",
       [](const std::string& base) {
         fs::remove_all(base + "state");
         return nullptr;
       },
       "no such folder, at <S>"},
      {"data folder removed",
       [](const std::string& base) {
         fs::remove_all(base);
         return nullptr;
       },
       "no such folder, at <S>"},
      {"state folder emptied",
       [](const std::string& base) {
         fs::remove_all(base + "state");
         fs::create_directory(base + "state");
         return nullptr;
       },
       "no such file, at <S>" + std::string(kStateFile)},
      {"state folder read-only",
       [](const std::string& base) { return std::make_unique<testing::ReadOnlyPath>(base + "state"); },
       "cannot be written (<refusal>), at <S>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FaultRun run;
    run.fake().control("account=tester:d41d8cd98f00b204e9800998ecf8427e");  // the empty password
    ASSERT_THAT(run.page("/main.php"), HasSubstr("main page"));
    const std::string base = run.tree().baseDirectory();
    std::unique_ptr<testing::ReadOnlyPath> readOnly = c.lose(base);
    if (readOnly && !readOnly->readOnly()) {
      std::cout << "skipped the read-only case: " << readOnly->error() << "\n";
      continue;
    }
    std::string cause = c.cause;
    cause.replace(cause.find("<S>"), 3, base + "state/");
    if (readOnly) cause.replace(cause.find("<refusal>"), 9, readOnly->writeRefusal());
    expectEveryPageNames(run, cause);

    if (readOnly) {
      readOnly.reset();
      EXPECT_THAT(run.page("/main.php"), Not(HasSubstr("cannot read the state database")));
    }
    run.kill();
  }
}

}  // namespace
}  // namespace tarnwick
