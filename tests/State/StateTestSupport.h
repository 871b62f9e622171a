// Stand-ins for the character store's interfaces: a status that tests
// change, a real SQLite state database (in memory unless a file is given)
// on its own writer thread, and a game server holding one actionbar text.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "State/CharacterStore.h"
#include "Util/Console.h"
#include "Util/Database.h"
#include "Util/Md5.h"
#include "Util/PrintedNotation.h"
#include "Util/Sync.h"
#include "Util/UtilTypes.h"

namespace tarnwick::testing {

// The character's status as the game's API would give it.
struct StatusFields {
  std::string name = "Hero";
  int64_t turnsPlayed = 100;
  int64_t ascensionNumber = 5;
  int64_t daysThisRun = 2;
  std::string pwd = "pw";
};

class StubStatus final : public StatusSource {
 public:
  ApiInfo currentStatus() const override {
    const StatusFields f = fields.get();
    if (failing.load()) throw NetworkError("status unavailable");
    return ApiInfo(JsonValue::object({
        {"name", JsonValue::string(f.name)},
        {"turnsplayed", JsonValue::string(std::to_string(f.turnsPlayed))},
        {"ascensions", JsonValue::string(std::to_string(f.ascensionNumber - 1))},
        {"daysthisrun", JsonValue::string(std::to_string(f.daysThisRun))},
        {"pwd", JsonValue::string(f.pwd)},
    }));
  }
  void change(const std::function<void(StatusFields&)>& fn) {
    fields.update([&](StatusFields f) {
      fn(f);
      return f;
    });
  }

  Cell<StatusFields> fields;
  std::atomic<bool> failing{false};
};

// A state database on its own writer thread (with the retry of passing
// failures when one is given); counts the actions queued.
class TestStateDb final : public StateDbQueue {
 public:
  TestStateDb(Console& console, const std::string& path = ":memory:",
              std::optional<WriterThread<Database>::Retry> retry = std::nullopt)
      : console_(console),
        writer_(console, "tws:dbstatechan", std::make_unique<Database>(path), nullptr, std::move(retry)) {}

  void queue(DbAction action) const override {
    queued.fetch_add(1);
    if (dropping.load()) return;  // the action is lost unrun
    if (holding.load()) {  // the action waits behind writes that keep failing
      std::lock_guard lock(heldMutex_);
      held_.push_back(std::move(action));
      return;
    }
    writer_.queue(std::move(action));
  }

  // Runs a statement on the writer after everything queued before it.
  std::vector<DbRow> query(const std::string& sql) {
    return writer_.call([&](Database& db) { return query_db(console_, db, sql); });
  }
  void exec(const std::string& sql) {
    writer_.call([&](Database& db) { exec_db(console_, db, sql); });
  }
  // The variables of a table in name order; empty when it does not exist.
  StateSet table(const std::string& name) {
    if (!hasTable(name)) return {};
    StateSet set;
    for (const DbRow& row : query("SELECT name, value FROM " + name + ";")) set[*row.at(0)] = *row.at(1);
    return set;
  }
  bool hasTable(const std::string& name) {
    return !query("SELECT name FROM sqlite_master WHERE type = 'table' AND name = '" + name + "';").empty();
  }
  void fill(const std::string& name, const StateSet& set) {
    exec("CREATE TABLE IF NOT EXISTS " + name + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));");
    for (const auto& variable : set) {
      writer_.call([&](Database& db) {
        exec_db(console_, db, "INSERT OR REPLACE INTO " + name + "(name, value) VALUES(?, ?);",
                {variable.first, variable.second});
      });
    }
  }
  bool insideTransaction() {
    return writer_.call([](Database& db) { return sqlite3_get_autocommit(db.handle()) == 0; });
  }
  // Runs fn with the open database on the writer, after everything queued
  // before it, and gives its result.
  template <class Fn>
  auto onWriter(Fn fn) {
    return writer_.call(std::move(fn));
  }

  mutable std::atomic<int> queued{0};
  std::atomic<bool> dropping{false};
  // Actions are kept unrun (and unanswered) while set, as behind writes
  // that keep failing.
  std::atomic<bool> holding{false};

 private:
  Console& console_;
  mutable WriterThread<Database> writer_;
  mutable std::mutex heldMutex_;
  mutable std::vector<DbAction> held_;
};

// The game server's actionbar object and the requests made for it.
class StubServer final : public GamePages {
 public:
  std::string get(const std::string& pathAndQuery) const override {
    letOthersRun();
    std::lock_guard lock(mutex_);
    if (storesUnderway_++ > 0) ++overlaps_;
    gets_.push_back(pathAndQuery);
    if (failFetch) throw NetworkError("fetch refused");
    return actionbar_;
  }
  std::string post(const std::string& path, const Params& fields) const override {
    letOthersRun();
    {
      std::lock_guard lock(mutex_);
      if (storesUnderway_ > 0) --storesUnderway_;
      posts_.push_back({path, fields});
      if (failSet) throw NetworkError("set refused");
      for (const auto& [name, value] : fields) {
        if (name == "bar") actionbar_ = value;
      }
    }
    letOthersRun();  // the answer is still on its way
    return "ok";
  }

  void setActionbar(std::string text) {
    std::lock_guard lock(mutex_);
    actionbar_ = std::move(text);
  }
  std::string actionbar() const {
    std::lock_guard lock(mutex_);
    return actionbar_;
  }
  std::vector<std::pair<std::string, Params>> posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  size_t getCount() const {
    std::lock_guard lock(mutex_);
    return gets_.size();
  }
  // How often a fetch came while another store was between its fetch and
  // its post (only meaningful while every fetch is followed by a post).
  int overlappingStores() const {
    std::lock_guard lock(mutex_);
    return overlaps_;
  }

  std::atomic<bool> failFetch{false};
  std::atomic<bool> failSet{false};

 private:
  // A request takes a while: other threads get to run meanwhile, so
  // overlapping stores really overlap.
  void letOthersRun() const {
    const unsigned turns = (calls_.fetch_add(1) * 7919u) % 64u;
    for (unsigned i = 0; i < turns; ++i) std::this_thread::yield();
  }

  mutable std::atomic<unsigned> calls_{0};

  mutable std::mutex mutex_;
  mutable std::string actionbar_ = "{}";
  mutable std::vector<std::string> gets_;
  mutable std::vector<std::pair<std::string, Params>> posts_;
  mutable int storesUnderway_ = 0;
  mutable int overlaps_ = 0;
};

// A session with a loaded-state cell, and stores over the stand-ins.
class StoreTest : public ::testing::Test {
 public:
  CapturingConsole console;
  StubStatus status;
  StubServer server;
  TestStateDb db{console};
  std::shared_ptr<SessionDataType> session = newSession();
  std::string sessionId = md5_hex("sess1");
  std::string workDir = "";
  std::chrono::seconds dbWaitLimit{0};

  static std::shared_ptr<SessionDataType> newSession() {
    return std::make_shared<SessionDataType>([](const RefType&, DbAction) {}, [](const RefType&, DbAction) {});
  }

  // A store for a request of the session; an empty sessionId stands for a
  // request without session cookie.
  CharacterStore store(bool readable = true) {
    std::optional<std::string> sid;
    if (!sessionId.empty()) sid = sessionId;
    return CharacterStore(
        StoreParts{*session, readable, sid, status, db, server, console, workDir, nullptr, nullptr, dbWaitLimit});
  }

  StateIdentity identity() const {
    const StatusFields f = status.fields.get();
    return StateIdentity{f.name, f.ascensionNumber, f.daysThisRun, sessionId};
  }
  // Puts a loaded pair for the current status into the session.
  void hold(LoadedState state) { session->characterState.set(std::make_pair(identity(), std::move(state))); }
  LoadedState held() const { return session->characterState.get().value().second; }

  std::string sessionTable() const {
    const StatusFields f = status.fields.get();
    return "session_" + std::to_string(f.ascensionNumber) + "_" + std::to_string(f.daysThisRun) + "_" + sessionId;
  }
  std::string stamp() { return db.table("character")["turnsplayed last state change"]; }
};

// The display text of the failure, "consistency: " + what() for a broken
// invariant, or "no failure".
inline std::string failureOrNone(const std::function<void()>& action) {
  try {
    action();
  } catch (const InternalConsistencyError& e) {
    return std::string("consistency: ") + e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

}  // namespace tarnwick::testing
