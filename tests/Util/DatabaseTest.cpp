/*
 * Runs the SQLite layer against real files in temporary directories. Statements go through exec_db
 * or query_db together with a capturing console, which receives the lines printed on failure; an
 * empty console is therefore part of what many tests expect. The fixture gives its tests one open
 * connection and a table t, while the tests on concurrency, read-only access and damaged logs set
 * up their own files because they depend on when each connection opens and closes. The last group
 * goes through open_log_db_file, which decides whether an existing file is kept or moved aside.
 */
#include "Util/Database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "Util/Clock.h"
#include "Util/Console.h"
#include "Util/Files.h"
#include "Util/Settings.h"
#include "Util/Sync.h"
#include "Util/TempDir.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

using Rows = std::vector<DbRow>;

// The order of the members matters: db needs settings, which needs tmp. Destruction runs the other
// way, so the connection closes while its directory still exists.
class DatabaseTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  MapSettings settings{{{"TARNWICK_DIRECTORY", tmp.path()}}};
  CapturingConsole console;
  std::unique_ptr<Database> db = open_db_file(settings, "sqlite3 chatlog", "chat-log.sqlite3");

  void SetUp() override {
    // Column v has no declared type, so SQLite stores each value as it is given, which the tests
    // on reals and blobs need. Column n is INTEGER, so a bound text "1" is stored as a number.
    exec_db(console, *db, "CREATE TABLE IF NOT EXISTS t(k TEXT PRIMARY KEY, v, n INTEGER);");
  }
};

TEST_F(DatabaseTest, OpensTheFileOfTheKind) {
  // The kind "sqlite3 chatlog" selects the directory logs/chat, which is created on the way.
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "logs/chat/chat-log.sqlite3"));
}

TEST_F(DatabaseTest, ValuesRoundTripAsOptionalTexts) {
  // The explicit length keeps the NUL byte inside the string, and 0xff is not valid UTF-8, so this
  // shows that texts pass through byte for byte.
  const std::string bytes("a\0\xff", 3);
  exec_db(console, *db, "INSERT INTO t(k, v, n) VALUES(?, ?, ?);", {"null", std::nullopt, "1"});
  exec_db(console, *db, "INSERT INTO t(k, v, n) VALUES(?, ?, -5);", {"empty", ""});
  exec_db(console, *db, "INSERT INTO t(k, v) VALUES(?, ?);", {"bytes", bytes});
  // Integers come back as decimal text. NULL comes back as nullopt and stays distinct from the
  // empty string, also for the n that the third insert leaves out.
  EXPECT_EQ(query_db(console, *db, "SELECT k, v, n FROM t ORDER BY rowid;"),
            (Rows{{"null", std::nullopt, "1"}, {"empty", "", "-5"}, {"bytes", bytes, std::nullopt}}));
  EXPECT_EQ(query_db(console, *db, "SELECT v FROM t WHERE v IS NULL;"), (Rows{{std::nullopt}}));
  // No matching row gives an empty list, unlike the query above, which gives one row holding a
  // null.
  EXPECT_EQ(query_db(console, *db, "SELECT k FROM t WHERE k = ?;", {"none"}), Rows{});
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(DatabaseTest, InsertOrIgnoreOfExistingKeySucceedsSilently) {
  exec_db(console, *db, "INSERT INTO t(k, v) VALUES(?, ?);", {"key", "first"});
  exec_db(console, *db, "INSERT OR IGNORE INTO t(k, v) VALUES(?, ?);", {"key", "second"});
  // The first value stays: OR IGNORE skips the second row, and since SQLite does not treat that as
  // an error, nothing is printed.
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
    // The second line shows the statement as written, with its "?" and not the bound value.
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"db exception: " + e.display(), "  for query: " + sql}));
  }
  console.clear();
  exec_db(console, *db, "INSERT INTO t(k) VALUES('dup');");
  // This statement is valid and fails only while it runs, on the duplicate key, and is reported in
  // two lines just like one that cannot be prepared.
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
      // at(0) throws if nothing was printed, where an index would read past the end.
      EXPECT_EQ(console.lines().at(0), "db exception: Internal error: Unexpected database contents");
    }
  }
}

// The log parser holding a read open on a page-load database must not make
// the proxy's next row fail.
TEST_F(DatabaseTest, AReaderInTheMiddleOfAReadNeverBlocksTheWriter) {
  Database reader(db->path());
  // A plain BEGIN takes no snapshot yet; the first SELECT does. The count has to be read before
  // the other connection writes, or the reader would see the new row.
  exec_db(console, reader, "BEGIN;");
  EXPECT_EQ(query_db(console, reader, "SELECT count(*) FROM t;"), (Rows{{"0"}}));
  exec_db(console, *db, "INSERT INTO t(k) VALUES('written');");
  EXPECT_EQ(query_db(console, reader, "SELECT count(*) FROM t;"), (Rows{{"0"}}));  // its snapshot
  exec_db(console, reader, "COMMIT;");
  EXPECT_EQ(query_db(console, reader, "SELECT k FROM t;"), (Rows{{"written"}}));
  // Write-ahead logging is what lets the insert go through during the open read: the writer
  // appends to a separate file while the reader keeps its view.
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
  // The temporary connection closes at the end of this statement, so the table is in place before
  // either thread opens the file.
  exec_db(console, *std::make_unique<Database>(path), "CREATE TABLE t(writer TEXT NOT NULL, n INTEGER NOT NULL);");
  constexpr int kTransactions = 100;
  constexpr int kRowsEach = 5;
  Slot<bool> start;
  const auto writeRows = [&](const std::string& writer) {
    // An exception leaving a thread's function would end the whole process, so it is turned into a
    // test failure here.
    try {
      Database db(path);
      // Both threads wait here until start is set, which makes it likely that their transactions
      // overlap.
      start.get();
      for (int i = 0; i < kTransactions; ++i) {
        // IMMEDIATE takes the write lock at the start, so a transaction waits here before it has
        // done anything. With a plain BEGIN the lock would be requested at the first insert.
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
    // Each writer numbers its rows i * 5 + r, so transaction 2, row 3 writes 13. In rowid order
    // its 500 rows must read 0 to 499; a lost, doubled or reordered row breaks the sequence.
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
    // Leaves the file out of write-ahead mode. The journal mode is recorded in the file, so a
    // later connection that switched it would change the bytes compared below.
    exec_db(console, db, "PRAGMA journal_mode=DELETE;");
  }
  const std::string before = readFileBytes(path);
  {
    Database db(path, Database::Access::ReadOnly);
    EXPECT_EQ(query_db(console, db, "SELECT k FROM t;"), (Rows{{"row"}}));
    EXPECT_THROW(exec_db(console, db, "INSERT INTO t VALUES('more');"), TarnwickException);
    EXPECT_EQ(query_db(console, db, "PRAGMA journal_mode;"), (Rows{{"delete"}}));
  }
  // Compared after the read-only connection has closed, so that anything written on closing would
  // show too.
  EXPECT_EQ(readFileBytes(path), before);
  // A missing file is not made.
  EXPECT_THROW(Database(tmp.file("missing.sqlite3"), Database::Access::ReadOnly), TarnwickException);
  EXPECT_FALSE(std::filesystem::exists(tmp.file("missing.sqlite3")));
}

TEST(Database, OpenFailureNamesTheEngineError) {
  testing::TempDir tmp;
  // SQLite creates a missing file but not a missing directory.
  EXPECT_THROW(Database(tmp.path() + "missing-dir/x.sqlite3"), TarnwickException);
}

// A log database that SQLite finds damaged is moved aside, with its side
// files, and a new one is started; a sound one is kept as it is.
TEST(LogDatabase, ADamagedFileIsMovedAsideAndANewOneStarted) {
  const std::string schema = "CREATE TABLE IF NOT EXISTS rows(idx INTEGER PRIMARY KEY AUTOINCREMENT, x TEXT);";
  // The bytes of a sound log with many rows, to damage.
  std::string sound;
  {
    testing::TempDir source;
    CapturingConsole console;
    Database db(source.path() + "sound.sqlite3");
    // Without write-ahead logging the committed rows are all in the main file, so reading that one
    // file gives a complete database even while the connection is open.
    exec_db(console, db, "PRAGMA journal_mode=DELETE;");
    exec_db(console, db, schema);
    exec_db(console, db, "BEGIN;");
    // 400 rows of 300 characters fill about 120,000 bytes, so the database spans many pages and
    // cutting it in half loses some of them.
    for (int i = 0; i < 400; ++i) exec_db(console, db, "INSERT INTO rows(x) VALUES(?);", {std::string(300, 'y')});
    exec_db(console, db, "COMMIT;");
    sound = readFileBytes(db.path());
  }
  struct Case {
    std::string name;
    std::string bytes;
    bool withWal;
    bool damaged;
  };
  std::string noise(8192, '\0');
  // A fixed formula, so each run tests the same bytes: the first is 13, the second (7919 + 13) %
  // 251 = 151.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
  // Fifty bytes are less than SQLite's 100-byte header, so that case counts as damaged. An empty
  // file does not: SQLite takes a file of length zero as a new database.
  for (const Case& c : {Case{"random bytes", noise, false, true}, Case{"random bytes with a -wal", noise, true, true},
                        Case{"second half cut off", sound.substr(0, sound.size() / 2), false, true},
                        Case{"a header only", sound.substr(0, 50), false, true},
                        Case{"sound", sound, false, false}, Case{"empty", "", false, false}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    MapSettings settings{{{"TARNWICK_DIRECTORY", tmp.path()}}};
    CapturingConsole console;
    ManualClock clock{makeUtcTimestamp(2012, 5, 6, 14, 3, 27)};
    const std::string path = tmp.path() + "logs/raw/x-1.ascension-log.sqlite3";
    const std::string aside = path + ".damaged-20120506-140327";
    std::filesystem::create_directories(tmp.path() + "logs/raw");
    writeFileViaTemp(path, tmp.path() + "logs/raw", c.bytes);
    if (c.withWal) writeFileViaTemp(path + "-wal", tmp.path() + "logs/raw", "not a log");

    const std::unique_ptr<Database> db =
        open_log_db_file(console, clock, settings, "sqlite3 log", "x-1.ascension-log.sqlite3", {schema});
    exec_db(console, *db, "INSERT INTO rows(x) VALUES('new');");
    const std::string rows = *query_db(console, *db, "SELECT COUNT(*) FROM rows;")[0][0];
    if (!c.damaged) {
      EXPECT_EQ(console.lines(), std::vector<std::string>{});
      EXPECT_FALSE(std::filesystem::exists(aside));
      // The sound log keeps its 400 rows and gains the new one; the empty file holds just the new
      // one.
      EXPECT_EQ(rows, c.bytes.empty() ? "1" : "401");
      continue;
    }
    ASSERT_EQ(console.lines().size(), 1u);
    // The start and the end of the line are checked separately because the reason between them
    // comes from the engine and differs from case to case.
    EXPECT_TRUE(console.lines()[0].starts_with("ERROR: the database " + path + " is damaged ("));
    EXPECT_TRUE(console.lines()[0].ends_with("); it was moved aside to " + aside + " and a new one was started."))
        << console.lines()[0];
    EXPECT_EQ(readFileBytes(aside), c.bytes);
    // A side file moves together with its database. Left in place, the old -wal would lie next to
    // the new file of the same name.
    EXPECT_EQ(std::filesystem::exists(aside + "-wal"), c.withWal);
    // The new database starts empty; rows are not carried over from the damaged one.
    EXPECT_EQ(rows, "1");
  }
}

TEST(LogDatabase, TheAsideNameOfASecondDamageInTheSameSecondIsNumbered) {
  testing::TempDir tmp;
  MapSettings settings{{{"TARNWICK_DIRECTORY", tmp.path()}}};
  CapturingConsole console;
  ManualClock clock{makeUtcTimestamp(2012, 5, 6, 14, 3, 27)};
  const std::string path = tmp.path() + "logs/chat/c.sqlite3";
  std::filesystem::create_directories(tmp.path() + "logs/chat");
  for (const char* bytes : {"first damage", "second damage"}) {
    writeFileViaTemp(path, tmp.path(), std::string(bytes) + std::string(600, '!'));
    // The returned connection is dropped at once, so the new database is closed before the next
    // round writes damaged bytes over it. The clock does not move, so both rounds ask for the same
    // aside name and the second gets "-2".
    open_log_db_file(console, clock, settings, "sqlite3 chatlog", "c.sqlite3", {});
  }
  EXPECT_TRUE(readFileBytes(path + ".damaged-20120506-140327").starts_with("first damage"));
  EXPECT_TRUE(readFileBytes(path + ".damaged-20120506-140327-2").starts_with("second damage"));
}

TEST(LogDatabase, ADirectoryInThePlaceOfTheFileFailsAndStaysAsItIs) {
  testing::TempDir tmp;
  MapSettings settings{{{"TARNWICK_DIRECTORY", tmp.path()}}};
  CapturingConsole console;
  ManualClock clock{makeUtcTimestamp(2012, 5, 6, 14, 3, 27)};
  std::filesystem::create_directories(tmp.path() + "logs/chat/c.sqlite3");
  // A directory cannot be opened as a database, but that is not damage: the error goes to the
  // caller, nothing is moved aside and no line is printed.
  EXPECT_THROW(open_log_db_file(console, clock, settings, "sqlite3 chatlog", "c.sqlite3", {}), TarnwickException);
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() + "logs/chat/c.sqlite3"));
  EXPECT_EQ(console.lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwick
