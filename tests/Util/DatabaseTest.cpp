#include "Util/Database.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Brelm/UtilTypes.h"
#include "Util/Console.h"
#include "Util/Settings.h"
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

TEST(Database, OpenFailureNamesTheEngineError) {
  testing::TempDir tmp;
  EXPECT_THROW(Database(tmp.path() + "missing-dir/x.sqlite3"), TarnwickException);
}

}  // namespace
}  // namespace tarnwick
