#include "Util/Database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "Brelm/UtilTypes.h"
#include "Util/Console.h"
#include "Util/Files.h"
#include "Util/Settings.h"
#include "Util/Sync.h"
#include "Util/TempDir.h"

namespace tarnwick {
namespace {

using Rows = std::vector<DbRow>;

class DatabaseTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  MapSettings settings{{{"TARNWICK_DIRECTORY", tmp.path()}}};
  CapturingConsole console;
  std::unique_ptr<Database> db = open_db_file(settings, "sqlite3 chatlog", "chat-log.sqlite3");

  void SetUp() override {
    exec_db(console, *db, "CREATE TABLE IF NOT EXISTS t(k TEXT PRIMARY KEY, v, n INTEGER);");
  }
};

TEST_F(DatabaseTest, OpensTheFileOfTheKind) {
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "logs/chat/chat-log.sqlite3"));
}

TEST_F(DatabaseTest, ValuesRoundTripAsOptionalTexts) {
  const std::string bytes("a\0\xff", 3);
  exec_db(console, *db, "INSERT INTO t(k, v, n) VALUES(?, ?, ?);", {"null", std::nullopt, "1"});
  exec_db(console, *db, "INSERT INTO t(k, v, n) VALUES(?, ?, -5);", {"empty", ""});
  exec_db(console, *db, "INSERT INTO t(k, v) VALUES(?, ?);", {"bytes", bytes});
  EXPECT_EQ(query_db(console, *db, "SELECT k, v, n FROM t ORDER BY rowid;"),
            (Rows{{"null", std::nullopt, "1"}, {"empty", "", "-5"}, {"bytes", bytes, std::nullopt}}));
  EXPECT_EQ(query_db(console, *db, "SELECT v FROM t WHERE v IS NULL;"), (Rows{{std::nullopt}}));
  EXPECT_EQ(query_db(console, *db, "SELECT k FROM t WHERE k = ?;", {"none"}), Rows{});
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(DatabaseTest, InsertOrIgnoreOfExistingKeySucceedsSilently) {
  exec_db(console, *db, "INSERT INTO t(k, v) VALUES(?, ?);", {"key", "first"});
  exec_db(console, *db, "INSERT OR IGNORE INTO t(k, v) VALUES(?, ?);", {"key", "second"});
  EXPECT_EQ(query_db(console, *db, "SELECT v FROM t;"), (Rows{{"first"}}));
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(DatabaseTest, FailingStatementPrintsTwoLinesAndRethrows) {
  const std::string sql = "SELECT * FROM missing WHERE x = ?;";
  try {
    query_db(console, *db, sql, {"1"});
    FAIL() << "expected a failure";
  } catch (const TarnwickException& e) {
    EXPECT_EQ(e.display(), "Internal error: SQLite error: no such table: missing");
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"db exception: " + e.display(), "  for query: " + sql}));
  }
  console.clear();
  exec_db(console, *db, "INSERT INTO t(k) VALUES('dup');");
  EXPECT_THROW(exec_db(console, *db, "INSERT INTO t(k) VALUES('dup');"), TarnwickException);
  EXPECT_EQ(console.lines().size(), 2u);
}

TEST_F(DatabaseTest, RealAndBlobAreUnexpectedContentsOnlyWhenRead) {
  exec_db(console, *db, "INSERT INTO t(k, v) VALUES('real', 1.5);");
  exec_db(console, *db, "INSERT INTO t(k, v) VALUES('blob', x'00ff');");
  // Stepping over such rows without reading them is fine.
  exec_db(console, *db, "SELECT v FROM t;");
  EXPECT_TRUE(console.lines().empty());
  for (const char* key : {"real", "blob"}) {
    console.clear();
    try {
      query_db(console, *db, "SELECT v FROM t WHERE k = ?;", {key});
      FAIL() << "expected a failure for " << key;
    } catch (const TarnwickException& e) {
      EXPECT_EQ(e.display(), "Internal error: Unexpected database contents");
      EXPECT_EQ(console.lines().at(0), "db exception: Internal error: Unexpected database contents");
    }
  }
}

// The log parser holding a read open on a page-load database must not make
// the proxy's next row fail.
TEST_F(DatabaseTest, AReaderInTheMiddleOfAReadNeverBlocksTheWriter) {
  Database reader(db->path());
  exec_db(console, reader, "BEGIN;");
  EXPECT_EQ(query_db(console, reader, "SELECT count(*) FROM t;"), (Rows{{"0"}}));
  exec_db(console, *db, "INSERT INTO t(k) VALUES('written');");
  EXPECT_EQ(query_db(console, reader, "SELECT count(*) FROM t;"), (Rows{{"0"}}));  // its snapshot
  exec_db(console, reader, "COMMIT;");
  EXPECT_EQ(query_db(console, reader, "SELECT k FROM t;"), (Rows{{"written"}}));
  EXPECT_EQ(query_db(console, reader, "PRAGMA journal_mode;"), (Rows{{"wal"}}));
  EXPECT_TRUE(console.lines().empty());
}

// Two sessions of one character write its state database, each through a
// connection of its own: a transaction waits for the other's instead of
// failing with "database is locked".
TEST(DatabaseConcurrency, TwoConnectionsWriteOneFileWithoutLoss) {
  testing::TempDir tmp;
  const std::string path = tmp.file("shared.sqlite3");
  CapturingConsole console;
  exec_db(console, *std::make_unique<Database>(path), "CREATE TABLE t(writer TEXT NOT NULL, n INTEGER NOT NULL);");
  constexpr int kTransactions = 100;
  constexpr int kRowsEach = 5;
  Slot<bool> start;
  const auto writeRows = [&](const std::string& writer) {
    try {
      Database db(path);
      start.get();
      for (int i = 0; i < kTransactions; ++i) {
        exec_db(console, db, "BEGIN IMMEDIATE;");
        for (int r = 0; r < kRowsEach; ++r)
          exec_db(console, db, "INSERT INTO t VALUES(?, ?);", {writer, std::to_string(i * kRowsEach + r)});
        exec_db(console, db, "COMMIT;");
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << writer << ": " << e.what();
    }
  };
  std::thread first(writeRows, "first");
  std::thread second(writeRows, "second");
  start.set(true);
  first.join();
  second.join();

  Database check(path);
  for (const char* writer : {"first", "second"}) {
    const std::vector<DbRow> rows =
        query_db(console, check, "SELECT n FROM t WHERE writer = ? ORDER BY rowid;", {writer});
    ASSERT_EQ(rows.size(), static_cast<size_t>(kTransactions * kRowsEach)) << writer;
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], DbRow{std::to_string(i)}) << writer;
  }
  EXPECT_TRUE(console.lines().empty());
}

// The log parser opens its copy of a log for reading only: nothing can
// change the file, not even its journal mode.
TEST(Database, AReadOnlyConnectionLeavesTheFileAsItIs) {
  testing::TempDir tmp;
  const std::string path = tmp.file("log.sqlite3");
  CapturingConsole console;
  {
    Database db(path);
    exec_db(console, db, "CREATE TABLE t(k TEXT);");
    exec_db(console, db, "INSERT INTO t VALUES('row');");
    exec_db(console, db, "PRAGMA journal_mode=DELETE;");
  }
  const std::string before = readFileBytes(path);
  {
    Database db(path, Database::Access::ReadOnly);
    EXPECT_EQ(query_db(console, db, "SELECT k FROM t;"), (Rows{{"row"}}));
    EXPECT_THROW(exec_db(console, db, "INSERT INTO t VALUES('more');"), TarnwickException);
    EXPECT_EQ(query_db(console, db, "PRAGMA journal_mode;"), (Rows{{"delete"}}));
  }
  EXPECT_EQ(readFileBytes(path), before);
  // A missing file is not made.
  EXPECT_THROW(Database(tmp.file("missing.sqlite3"), Database::Access::ReadOnly), TarnwickException);
  EXPECT_FALSE(std::filesystem::exists(tmp.file("missing.sqlite3")));
}

TEST(Database, OpenFailureNamesTheEngineError) {
  testing::TempDir tmp;
  EXPECT_THROW(Database(tmp.path() + "missing-dir/x.sqlite3"), TarnwickException);
}

}  // namespace
}  // namespace tarnwick
