// The state writes that wait for the writer together (a page's changes and
// their stamps) are written in one transaction, in the order they were
// made: a write's own fault leaves out only itself, a full disk undoes the
// burst and writes it whole once there is room, and a load queued between
// two changes sees the first and not the second.
#include <gmock/gmock.h>

#include <thread>

#include "State/StateTestSupport.h"
#include "Util/DiskRoom.h"
#include "Util/StorageStatus.h"
#include "Util/TempDir.h"

namespace tarnwick {
namespace {

using ::testing::IsEmpty;

class StateWriteBurstConcurrency : public ::testing::Test {
 protected:
  CapturingConsole console;
  ManualClock clock{makeUtcTimestamp(2012, 5, 6, 14, 3, 27, 0)};
  std::shared_ptr<StorageStatus> storage = std::make_shared<StorageStatus>();
  testing::TempDir tmp;
  testing::StubStatus status;
  testing::StubServer server;
  std::shared_ptr<SessionDataType> session = testing::StoreTest::newSession();
  std::unique_ptr<testing::TestStateDb> db;
  Database* connection = nullptr;  // the writer's; used on the writer thread only
  std::atomic<int> commits{0};     // transactions committed since the last burst began
  int64_t turns = 100;

  const std::string sessionTable = "session_5_2_" + md5_hex("sess1");

  // Starts the writer of a new state database file, with the retry of the
  // program's writers. Every write to the session table is recorded, in
  // the order the writes run, in the table journal.
  void startWriter(const std::function<void(WriterThread<Database>::Retry&)>& adjust = nullptr) {
    db.reset();
    std::filesystem::remove_all(tmp.path() + "state");
    std::filesystem::create_directory(tmp.path() + "state");
    auto retry = databaseWriteRetry(console, clock, storage, "character-Hero.state.sqlite3", false);
    if (adjust) adjust(retry);
    db = std::make_unique<testing::TestStateDb>(console, tmp.path() + "state/character-Hero.state.sqlite3",
                                                std::move(retry));
    db->exec("CREATE TABLE " + sessionTable + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));");
    db->exec("CREATE TABLE journal(entry TEXT NOT NULL);");
    db->exec("CREATE TRIGGER written AFTER INSERT ON " + sessionTable +
             " BEGIN INSERT INTO journal VALUES(NEW.name || '=' || NEW.value); END;");
    db->exec("CREATE TRIGGER deleted AFTER DELETE ON " + sessionTable +
             " BEGIN INSERT INTO journal VALUES(OLD.name || ' deleted'); END;");
    connection = db->onWriter([this](Database& open) {
      sqlite3_commit_hook(
          open.handle(),
          [](void* counter) {
            static_cast<std::atomic<int>*>(counter)->fetch_add(1);
            return 0;
          },
          &commits);
      return &open;
    });
    session->characterState.set(std::make_pair(identity("sess1"), LoadedState{}));
  }

  StateIdentity identity(const std::string& cookie) const { return StateIdentity{"Hero", 5, 2, md5_hex(cookie)}; }

  CharacterStore store(SessionDataType& of, const std::string& cookie = "sess1") {
    return CharacterStore(StoreParts{of, true, md5_hex(cookie), status, *db, server, console, "", nullptr});
  }

  // A change made one turn after the last.
  void change(const std::string& set, const std::string& name, const std::string& value) {
    status.change([&](testing::StatusFields& f) { f.turnsPlayed = ++turns; });
    store(*session).setStateValue(set, name, value);
  }

  // Makes the changes while the writer is busy, so that it finds all of
  // their writes waiting when it is done.
  void asOneBurst(const std::function<void()>& changes) {
    Slot<bool> busy;
    Slot<bool> made;
    db->queue([this, busy, made](Database&) mutable {
      commits = 0;
      busy.set(true);
      made.get();
    });
    busy.get();
    changes();
    made.set(true);
  }

  std::vector<std::string> journal() {
    std::vector<std::string> entries;
    for (const DbRow& row : db->query("SELECT entry FROM journal ORDER BY rowid;")) entries.push_back(*row.at(0));
    return entries;
  }
  int committed() {
    return db->onWriter([this](Database&) { return commits.load(); });
  }
};

TEST_F(StateWriteBurstConcurrency, ABurstOfChangesIsOneTransactionInTheOrderTheyWereMade) {
  startWriter();
  asOneBurst([&] {
    change("session", "x", "1");
    change("day", "d", "1");
    change("session", "x", "2");
    change("character", "c", "1");
    change("session", "y", "1");
    change("session", "x", "");
    change("fight", "f", "1");
    change("day", "d", "2");
    // Reads are answered from memory, before anything is written.
    EXPECT_EQ(store(*session).getStateValue("day", "d"), "2");
    EXPECT_EQ(store(*session).getStateValue("session", "x"), std::nullopt);
  });
  EXPECT_EQ(committed(), 1);
  EXPECT_EQ(journal(), (std::vector<std::string>{"x=1", "x=2", "y=1", "x deleted"}));
  EXPECT_EQ(db->table(sessionTable), (StateSet{{"y", "1"}}));
  EXPECT_EQ(db->table("day_5_2"), (StateSet{{"d", "2"}, {"fight.f", "1"}}));
  EXPECT_EQ(db->table("character"), (StateSet{{"c", "1"}, {"turnsplayed last state change", "108"}}));
}

TEST_F(StateWriteBurstConcurrency, ALoadQueuedBetweenTwoChangesSeesTheFirstAndNotTheSecond) {
  startWriter();
  auto otherSession = testing::StoreTest::newSession();
  LoadedState loaded;
  std::thread loader;
  asOneBurst([&] {
    change("character", "c", "before");
    const int queued = db->queued.load();
    loader = std::thread([&] { loaded = store(*otherSession, "sess2").loadState(); });
    while (db->queued.load() == queued) std::this_thread::yield();
    change("character", "c", "after");
  });
  loader.join();
  EXPECT_EQ(loaded.character, (StateSet{{"c", "before"}, {"turnsplayed last state change", "101"}}));
  EXPECT_EQ(db->table("character"), (StateSet{{"c", "after"}, {"turnsplayed last state change", "102"}}));
}

TEST_F(StateWriteBurstConcurrency, AFaultyWriteOfABurstLeavesOutOnlyItself) {
  struct Case {
    std::string name;
    std::string raise;
  };
  const std::vector<Case> cases = {
      {"a fault that fails the statement", "ABORT"},
      // The engine undoes the whole transaction for this one: the writes
      // before it are made again.
      {"a fault that undoes the transaction", "ROLLBACK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startWriter();
    db->exec("CREATE TRIGGER refusing BEFORE INSERT ON " + sessionTable +
             " WHEN NEW.value = 'refused' BEGIN SELECT RAISE(" + c.raise + ", 'refused'); END;");
    console.clear();
    asOneBurst([&] {
      change("session", "a", "1");
      change("session", "b", "refused");
      change("session", "c", "1");
    });
    EXPECT_EQ(committed(), 1);
    EXPECT_EQ(journal(), (std::vector<std::string>{"a=1", "c=1"}));
    EXPECT_EQ(db->table(sessionTable), (StateSet{{"a", "1"}, {"c", "1"}}));
    EXPECT_EQ(db->table("character"), (StateSet{{"turnsplayed last state change", std::to_string(turns)}}));
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{
                  "db exception: Internal error: SQLite error: refused",
                  "  for query: INSERT OR REPLACE INTO " + sessionTable + "(name, value) VALUES(?, ?);",
                  "WARNING: tws:dbstatechan exception: Internal error: SQLite error: refused"}));
  }
}

TEST_F(StateWriteBurstConcurrency, AFullDiskInABurstUndoesItAndWritesItWholeOnceThereIsRoom) {
  // The file may grow by one page: the burst fails part of the way through
  // with a full disk, and there is room again from the next try on.
  int failedTries = 0;
  startWriter([&](WriterThread<Database>::Retry& retry) {
    testing::roomAfterEachReport(console, retry, connection, failedTries);
  });
  db->onWriter([this](Database& open) { testing::allowOnePageMore(console, open); });
  StateSet expected;
  std::vector<std::string> written;
  asOneBurst([&] {
    for (const char name : std::string("abcdef")) {
      const std::string value(3000, name);
      change("session", std::string(1, name), value);
      expected[std::string(1, name)] = value;
      written.push_back(std::string(1, name) + "=" + value);
    }
  });
  EXPECT_EQ(committed(), 1);
  EXPECT_EQ(journal(), written);
  EXPECT_EQ(db->table(sessionTable), expected);
  EXPECT_EQ(db->table("character"), (StateSet{{"turnsplayed last state change", std::to_string(turns)}}));
  EXPECT_EQ(failedTries, 1);
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"WARNING: cannot write character-Hero.state.sqlite3: database or disk is full; "
                                      "the writes are kept and tried again",
                                      "INFO: writing character-Hero.state.sqlite3 again"}));
  EXPECT_THAT(storage->messages(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick
