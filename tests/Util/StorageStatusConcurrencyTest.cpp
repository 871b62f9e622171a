// Database writes that fail for a passing cause: kept in order and tried
// again, held log rows bounded, the status and the console lines, the stop
// that gives up; log rows written in batches.
#include "Util/StorageStatus.h"

#include <gmock/gmock.h>

#include <thread>

#include "Util/DiskRoom.h"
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

// The writer runs the log rows waiting first in line as one transaction: a
// faulty row leaves out only itself, a passing failure undoes and retries
// the whole batch without losing or repeating a row, and rows queued just
// before a stop are all written.
class DatabaseWriterConcurrency : public WriteRetryConcurrency {
 protected:
  // The writer's connection, to be used on the writer thread only.
  Database* connection = nullptr;

  std::unique_ptr<WriterThread<Database>> batchingWriter(
      const std::function<void(WriterThread<Database>::Retry&)>& adjust = nullptr) {
    auto db = std::make_unique<Database>(path);
    exec_db(console, *db, "CREATE TABLE IF NOT EXISTS t(v TEXT UNIQUE)");
    connection = db.get();
    auto retry = databaseWriteRetry(console, clock, status, "rows.sqlite3", true);
    if (adjust) adjust(retry);
    return std::make_unique<WriterThread<Database>>(console, "tws:test", std::move(db), nullptr, std::move(retry));
  }

  RowInsert row(std::string v, std::string_view sql = "INSERT INTO t(v) VALUES(?)") {
    return RowInsert{&console, sql, {std::move(v)}};
  }

  // Queues the rows so that the writer takes them all at once: behind an
  // action that holds the thread until they are queued.
  void queueAsOneBatch(WriterThread<Database>& w, std::vector<RowInsert> rows) {
    Slot<bool> holding;
    Slot<bool> queued;
    w.queue([holding, queued](Database&) mutable {
      holding.set(true);
      queued.get();
    });
    holding.get();
    for (RowInsert& r : rows) w.queue(std::move(r));
    queued.set(true);
  }
};

TEST_F(DatabaseWriterConcurrency, AFaultyRowOfABatchLeavesOutOnlyItself) {
  struct Case {
    std::string name;
    RowInsert faulty;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a missing table", row("x", "INSERT INTO missing(v) VALUES(?)"),
       {"db exception: Internal error: SQLite error: no such table: missing",
        "  for query: INSERT INTO missing(v) VALUES(?)",
        "WARNING: tws:test exception: Internal error: SQLite error: no such table: missing"}},
      // The engine undoes the whole transaction for this one: the rows
      // before it are written again.
      {"a broken constraint that undoes the transaction", row("a", "INSERT OR ROLLBACK INTO t(v) VALUES(?)"),
       {"db exception: Internal error: SQLite error: UNIQUE constraint failed: t.v",
        "  for query: INSERT OR ROLLBACK INTO t(v) VALUES(?)",
        "WARNING: tws:test exception: Internal error: SQLite error: UNIQUE constraint failed: t.v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    console.clear();
    std::filesystem::remove(path);
    auto w = batchingWriter();
    queueAsOneBatch(*w, {row("a"), row("b"), c.faulty, row("c"), row("d")});
    EXPECT_EQ(rows(*w), (std::vector<DbRow>{{"a"}, {"b"}, {"c"}, {"d"}}));
    EXPECT_EQ(console.lines(), c.lines);
  }
}

TEST_F(DatabaseWriterConcurrency, ABatchThatFillsTheDiskIsUndoneAndWrittenWholeOnceThereIsRoom) {
  // The file may grow by one page: the batch fails part of the way through
  // with a full disk, and there is room again from the next try on.
  int failedTries = 0;
  auto w = batchingWriter([&](WriterThread<Database>::Retry& retry) {
    testing::roomAfterEachReport(console, retry, connection, failedTries);
  });
  w->call([this](Database& db) { testing::allowOnePageMore(console, db); });
  std::vector<RowInsert> batch;
  std::vector<DbRow> expected;
  for (const char c : std::string("abcdef")) {
    batch.push_back(row(std::string(3000, c)));
    expected.push_back({std::string(3000, c)});
  }
  queueAsOneBatch(*w, std::move(batch));
  EXPECT_EQ(rows(*w), expected);
  EXPECT_EQ(failedTries, 1);
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{
                "WARNING: cannot write rows.sqlite3: database or disk is full; the writes are kept and tried again",
                "INFO: writing rows.sqlite3 again"}));
}

TEST_F(DatabaseWriterConcurrency, RowsQueuedJustBeforeTheStopAreAllWrittenInOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  {
    auto w = batchingWriter();
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
      producers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) w->queue(row(std::to_string(t) + " " + std::to_string(i)));
      });
    for (std::thread& p : producers) p.join();
  }  // the orderly stop, right after the last row was queued
  Database db(path);
  const std::vector<DbRow> written = query_db(console, db, "SELECT v FROM t ORDER BY rowid");
  ASSERT_EQ(written.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const DbRow& r : written) {
    const std::string& v = r.at(0).value();
    const int thread = std::stoi(v.substr(0, v.find(' ')));
    EXPECT_EQ(v, std::to_string(thread) + " " + std::to_string(next[static_cast<size_t>(thread)]++));
  }
  EXPECT_THAT(console.lines(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarnwick
