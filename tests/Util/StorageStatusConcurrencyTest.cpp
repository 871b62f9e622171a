// Database writes that fail for a passing cause: kept in order and tried
// again, held log rows bounded, the status and the console lines, the stop
// that gives up.
#include "Util/StorageStatus.h"

#include <gmock/gmock.h>

#include "Util/TempDir.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class WriteRetryConcurrency : public ::testing::Test {
 protected:
  CapturingConsole console;
  ManualClock clock{makeUtcTimestamp(2012, 5, 6, 14, 3, 27, 0)};
  std::shared_ptr<StorageStatus> status = std::make_shared<StorageStatus>();
  testing::TempDir tmp;
  std::string path = tmp.path() + "rows.sqlite3";
  // Writes that fail as the engine fails them (value -> tries left to fail,
  // the engine's result code).
  std::map<std::string, std::pair<int, int>> failures;

  std::unique_ptr<WriterThread<Database>> writer(bool rowsMayBeDropped, size_t heldLimit = size_t{64} << 20) {
    auto db = std::make_unique<Database>(path);
    exec_db(console, *db, "CREATE TABLE IF NOT EXISTS t(v TEXT)");
    auto retry = databaseWriteRetry(console, clock, status, "rows.sqlite3", rowsMayBeDropped);
    retry.heldLimit = heldLimit;
    return std::make_unique<WriterThread<Database>>(console, "tws:test", std::move(db), nullptr, std::move(retry));
  }

  // Inserts v, after failing as the table says.
  std::function<void(Database&)> insert(const std::string& v) {
    return [this, v](Database& db) {
      auto& [left, code] = failures[v];
      if (left > 0) {
        --left;
        db.noteFailure(code);
        throw InternalError("SQLite error: " + std::string(*passingFailureCause(code)));
      }
      exec_db(console, db, "INSERT INTO t(v) VALUES(?)", {v});
    };
  }

  std::vector<DbRow> rows(WriterThread<Database>& w) {
    return w.call([this](Database& db) { return query_db(console, db, "SELECT v FROM t"); });
  }
};

TEST_F(WriteRetryConcurrency, PassingFailuresAreTriedAgainInOrderAndShownWhileTheyLast) {
  struct Case {
    std::string name;
    int code;
    int tries;  // failed tries of the first write
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"full disk, a minute and more", 13, 70,
       {"WARNING: cannot write rows.sqlite3: database or disk is full; the writes are kept and tried again",
        "WARNING: cannot write rows.sqlite3: database or disk is full; the writes are kept and tried again",
        "INFO: writing rows.sqlite3 again"}},
      {"I/O error", 10 | (4 << 8), 2,
       {"WARNING: cannot write rows.sqlite3: disk I/O error; the writes are kept and tried again",
        "INFO: writing rows.sqlite3 again"}},
      {"locked past the busy timeout", 5, 1,
       {"WARNING: cannot write rows.sqlite3: database is locked; the writes are kept and tried again",
        "INFO: writing rows.sqlite3 again"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    console.clear();
    std::filesystem::remove(path);
    failures = {{"a", {c.tries, c.code}}};
    auto w = writer(false);
    for (const std::string v : {"a", "b", "c"}) w->queue(insert(v));
    EXPECT_EQ(rows(*w), (std::vector<DbRow>{{"a"}, {"b"}, {"c"}}));
    EXPECT_EQ(console.lines(), c.lines);
    EXPECT_THAT(status->messages(), IsEmpty());
  }
}

TEST_F(WriteRetryConcurrency, TheStatusNamesTheFileWhileWritesFail) {
  failures = {{"a", {3, 13}}};
  auto w = writer(false);
  std::vector<std::vector<std::string>> shown;
  // Each try of the write looks at the status first: clear at the first
  // try, then naming the file and the cause until a try succeeds.
  w->queue([&](Database& db) {
    shown.push_back(status->messages());
    insert("a")(db);
  });
  EXPECT_TRUE(w->drain(std::chrono::seconds(30)));
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_THAT(shown[0], IsEmpty());
  EXPECT_THAT(shown[1], ElementsAre("Error: tarnwick cannot save the state and logs: writing rows.sqlite3 fails: "
                                    "database or disk is full (the writes are kept and tried again)"));
  EXPECT_THAT(status->messages(), IsEmpty());
}

TEST_F(WriteRetryConcurrency, FaultyStatementsAreReportedAndDroppedAsBefore) {
  auto w = writer(false);
  w->queue([this](Database& db) { exec_db(console, db, "INSERT INTO missing(v) VALUES(1)"); });
  w->queue(insert("b"));
  EXPECT_EQ(rows(*w), (std::vector<DbRow>{{"b"}}));
  EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                 "db exception: Internal error: SQLite error: no such table: missing",
                                 "  for query: INSERT INTO missing(v) VALUES(1)",
                                 "WARNING: tws:test exception: Internal error: SQLite error: no such table: missing"}));
}

TEST_F(WriteRetryConcurrency, HeldLogRowsPastTheLimitAreDroppedOldestFirst) {
  // Four rows wait behind a failing write; the limit holds two of them.
  // Other actions are never dropped.
  const auto row = [this](char c) { return RowInsert{&console, "INSERT INTO t(v) VALUES(?)", {std::string(100, c)}}; };
  failures = {{"gate", {3, 13}}};
  auto w = writer(true, 2 * heldRowBytes(row('x')));
  Slot<bool> queued;
  w->queue([&, gate = insert("gate")](Database& db) {
    queued.get();
    gate(db);
  });
  for (const char c : {'b', 'c', 'd', 'e'}) w->queue(row(c));
  w->queue(insert("kept"));
  queued.set(true);
  const std::vector<DbRow> kept = rows(*w);
  EXPECT_EQ(kept, (std::vector<DbRow>{{"gate"}, {std::string(100, 'd')}, {std::string(100, 'e')}, {"kept"}}));
  EXPECT_THAT(console.lines(), ::testing::Contains("WARNING: dropped the 2 oldest rows held for rows.sqlite3"));
}

TEST_F(WriteRetryConcurrency, AStopGivesUpOnWritesThatKeepFailing) {
  failures = {{"a", {1000000, 13}}};
  {
    auto w = writer(false);
    w->queue(insert("a"));
    w->queue(insert("b"));
  }  // the stop: tries go on for the stop's time bound, then give up
  EXPECT_THAT(console.lines(),
              ::testing::Contains("WARNING: 2 writes to rows.sqlite3 were lost: database or disk is full"));
  EXPECT_THAT(status->messages(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick
