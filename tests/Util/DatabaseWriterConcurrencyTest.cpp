// The writer thread of a database file runs the log rows waiting first in
// line as one transaction: a faulty row leaves out only itself, a passing
// failure undoes and retries the whole batch without losing or repeating a
// row, and rows queued just before a stop are all written.
#include <gmock/gmock.h>

#include <thread>

#include "Util/StorageStatus.h"
#include "Util/TempDir.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

constexpr std::string_view kInsert = "INSERT INTO t(v) VALUES(?)";

class DatabaseWriterConcurrency : public ::testing::Test {
 protected:
  CapturingConsole console;
  ManualClock clock{makeUtcTimestamp(2012, 5, 6, 14, 3, 27, 0)};
  std::shared_ptr<StorageStatus> status = std::make_shared<StorageStatus>();
  testing::TempDir tmp;
  std::string path = tmp.path() + "rows.sqlite3";

  // The writer's connection, to be used on the writer thread only.
  Database* connection = nullptr;

  std::unique_ptr<WriterThread<Database>> writer(
      const std::function<void(WriterThread<Database>::Retry&)>& adjust = nullptr) {
    auto db = std::make_unique<Database>(path);
    exec_db(console, *db, "CREATE TABLE IF NOT EXISTS t(v TEXT UNIQUE)");
    connection = db.get();
    auto retry = databaseWriteRetry(console, clock, status, "rows.sqlite3", true);
    if (adjust) adjust(retry);
    return std::make_unique<WriterThread<Database>>(console, "tws:test", std::move(db), nullptr, std::move(retry));
  }

  RowInsert row(std::string v, std::string_view sql = kInsert) { return RowInsert{&console, sql, {std::move(v)}}; }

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

  std::vector<DbRow> rows(WriterThread<Database>& w) {
    return w.call([this](Database& db) { return query_db(console, db, "SELECT v FROM t ORDER BY rowid"); });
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
    auto w = writer();
    queueAsOneBatch(*w, {row("a"), row("b"), c.faulty, row("c"), row("d")});
    EXPECT_EQ(rows(*w), (std::vector<DbRow>{{"a"}, {"b"}, {"c"}, {"d"}}));
    EXPECT_EQ(console.lines(), c.lines);
  }
}

TEST_F(DatabaseWriterConcurrency, ABatchThatFillsTheDiskIsUndoneAndWrittenWholeOnceThereIsRoom) {
  // The file may grow by one page: the batch fails part of the way through
  // with a full disk, and there is room again from the next try on.
  int failedTries = 0;
  auto w = writer([&](WriterThread<Database>::Retry& retry) {
    retry.failing = [&, failing = retry.failing](const std::string& cause) {
      failing(cause);
      ++failedTries;
      exec_db(console, *connection, "PRAGMA max_page_count = 100000");
    };
  });
  w->call([this](Database& db) {
    const std::string pages = query_db(console, db, "PRAGMA page_count").at(0).at(0).value();
    exec_db(console, db, "PRAGMA max_page_count = " + std::to_string(std::stol(pages) + 1));
  });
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
    auto w = writer();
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
