// Test support for the stages of the page road: started log channels on a
// temp working directory, a real page-load database behind each session,
// background actions on threads the test joins, and stand-ins for every
// part the road calls (scripts, state store, game client, log tools) that
// record what they were asked. Tests replace single parts as they need.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Brelm/HttpLowlevel/Workers.h"
#include "Logging/Logging.h"
#include "Logging/LoggingFixture.h"
#include "Util/Console.h"
#include "Util/Database.h"
#include "Util/PrintedNotation.h"
#include "Util/Settings.h"
#include "proxy/Dispatcher.h"
#include "proxy/RoadParts.h"

namespace tarnwick::testing {

// Background actions on threads of their own that the test joins, so that
// none outlives the objects it uses. Failures print as fork_logged prints.
class TrackedForks {
 public:
  TrackedForks() = default;
  TrackedForks(const TrackedForks&) = delete;
  TrackedForks& operator=(const TrackedForks&) = delete;
  ~TrackedForks() { joinAll(); }

  void start(Console& console, std::string label, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    labels_.push_back(label);
    threads_.emplace_back([&console, label, action = std::move(action)] {
      try {
        action();
      } catch (...) {
        console.printLine("WARNING: " + label + " exception: " + failureText(std::current_exception()));
      }
    });
  }

  // Joins every action started so far, and those they start in turn.
  void joinAll() {
    while (true) {
      std::vector<std::thread> running;
      {
        std::lock_guard lock(mutex_);
        running.swap(threads_);
      }
      if (running.empty()) return;
      for (std::thread& thread : running) thread.join();
    }
  }

  std::vector<std::string> labels() const {
    std::lock_guard lock(mutex_);
    return labels_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<std::string> labels_;
};

// What the stand-ins were asked, one line per call, in call order.
class CallLog {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline constexpr const char* kStatusJson =
    R"({"status":{"name":"Tester","turnsplayed":"123","ascensions":4,"daysthisrun":"2","pwd":"abc123"}})";

// A game server in memory: a page per request path (a page naming its path
// when none is set), a status that each load gives, and the requests made.
class StandInGame {
 public:
  void setPage(const std::string& path, PageResult page) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(page);
  }
  void setStatus(std::optional<std::string> json) {
    std::lock_guard lock(mutex_);
    status_ = std::move(json);
  }
  // Which browser cookies the game takes as logged in (all by default).
  void setLoggedIn(std::function<bool(const std::optional<std::string>& cookie)> loggedIn) {
    std::lock_guard lock(mutex_);
    loggedIn_ = std::move(loggedIn);
  }
  int statusLoads() const {
    std::lock_guard lock(mutex_);
    return statusLoads_;
  }

  // httpreq's contract: with reload, a new status holder in the session,
  // filled by a status load.
  RawRetrieveResult retrieve(const RefType& ref, const Uri& uri, const std::optional<Params>& params, bool reload,
                             CallLog& calls) {
    calls.add("fetch " + uri.toString() + (params ? " " + printValue(*params) : "") + (reload ? " reload" : ""));
    RawRetrieveResult result;
    if (reload) {
      ApiStatusSlot holder;
      refSessionData(ref)->apiStatusVar.set(holder);
      loadStatus(ref, holder);
    }
    result.statusSlot.set(refSessionData(ref)->apiStatusVar.get());
    result.page.set(pageFor(uri));
    return result;
  }

  void loadStatus(const RefType& ref, ApiStatusSlot holder) {
    std::optional<std::string> json;
    {
      std::lock_guard lock(mutex_);
      ++statusLoads_;
      if (loggedIn_(refConnection(ref).browserCookie)) json = status_;
    }
    const std::shared_ptr<SessionDataType>& session = refSessionData(ref);
    if (json) {
      session->lastApiResult.set(ApiOutcome(readJson(*json)));
      session->lastApiStatus.set(readJson(*json));
      holder.set(readJson(*json));
    } else {
      const auto failure = std::make_exception_ptr(NotLoggedInException());
      session->lastApiResult.set(ApiOutcome(failure));
      holder.fail(failure);
    }
  }

 private:
  PageResult pageFor(const Uri& uri) {
    std::lock_guard lock(mutex_);
    auto found = pages_.find(uri.path);
    if (found != pages_.end()) return found->second;
    return PageResult{"<page " + uri.path + ">", uri, {}};
  }

  mutable std::mutex mutex_;
  std::map<std::string, PageResult> pages_;
  std::optional<std::string> status_ = kStatusJson;
  std::function<bool(const std::optional<std::string>&)> loggedIn_ = [](const std::optional<std::string>&) {
    return true;
  };
  int statusLoads_ = 0;
};

// Sessions by cookie, made as the server makes them (without workers: the
// stand-in game needs none, the end-to-end tests start them).
class TestSessions {
 public:
  TestSessions(Clock& clock, SessionDbWriter logDbWriter, bool withWorkers, Console& console)
      : clock_(clock), logDbWriter_(std::move(logDbWriter)), withWorkers_(withWorkers), console_(console) {}
  ~TestSessions() {
    std::lock_guard lock(mutex_);
    for (auto& [key, session] : sessions_) {
      session.pageRequestChannel->close();
      session.chatRequestChannel->close();
    }
  }

  SessionFinder finder() {
    return [this](const std::optional<std::string>& cookie, const std::string& baseUrl) {
      return sessionFor(cookie, baseUrl);
    };
  }

  ServerSessionType sessionFor(const std::optional<std::string>& cookie, const std::string& baseUrl) {
    std::lock_guard lock(mutex_);
    const auto key = std::make_pair(cookie.value_or("<none>"), baseUrl);
    auto found = sessions_.find(key);
    if (found != sessions_.end()) return found->second;
    const auto created = std::make_shared<Cell<Timestamp>>(clock_.now());
    auto channel = [this] { return withWorkers_ ? startSlowConnChan(console_) : std::make_shared<RequestChannel>(); };
    ServerSessionType session{channel(), channel(), std::make_shared<Cell<Timestamp>>(clock_.now()), created,
                              std::make_shared<SessionDataType>(logDbWriter_, [](const RefType&, DbAction) {})};
    sessions_.emplace(key, session);
    return session;
  }

  size_t count() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
  }

  // Drops every session's cached script states, whose functions hold
  // records of the session (a cycle a session of the server never ends).
  void clearScriptCaches() {
    std::lock_guard lock(mutex_);
    for (auto& [key, session] : sessions_) clear_lua_instance_cache(*session.serverSessionData);
  }

 private:
  Clock& clock_;
  SessionDbWriter logDbWriter_;
  bool withWorkers_;
  Console& console_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, ServerSessionType> sessions_;
};

class RoadTest : public ::testing::Test {
 protected:
  explicit RoadTest(bool withWorkers = false) : sessions(clock, pageLoadWriter(), withWorkers, console) {}

  LogDirs dirs;
  CapturingConsole console;
  ManualClock clock{makeUtcTimestamp(2012, 5, 6, 14, 3, 27, 123456)};
  MapSettings settings{{{"TARNWICK_DIRECTORY", dirs.baseDir}, {"TARNWICK_NETWORK_TIMEOUT", "5"}}};
  Services services{console, clock, settings};
  std::unique_ptr<LogChannels> channels = startLogChannels(services, dirs.workDir);
  // The session's page-load database, on a writer thread as in the server.
  WriterThread<Database> pageLoads{console, "tws:dblogchan", [this] {
                                     auto db = std::make_unique<Database>(dirs.workDir + "pageloads.sqlite3");
                                     exec_db(console, *db, kPageloadsTableStatement);
                                     return db;
                                   }()};
  CallLog calls;
  StandInGame game;
  TestSessions sessions;
  std::string baseUrl = "http://127.0.0.1:9/";
  std::shared_ptr<RoadParts> parts = standInParts();
  TrackedForks forks;  // last: joined before anything above goes

  void TearDown() override {
    forks.joinAll();
    waitForRows();
  }

  // Waits until every page-load row of the pages so far has been queued to
  // its writer (the status reload after a page queues its row on a thread
  // of its own).
  void waitForRows() {
    EXPECT_TRUE(channels->globalStuff()->pageLogsPending.waitForNone(std::chrono::seconds(30)));
  }

  SessionDbWriter pageLoadWriter() {
    return [this](const RefType& ref, DbAction action) {
      if (!refSessionData(ref)->lastApiStatus.get())
        throw InternalConsistencyError("no API status loaded for the page-load database");
      pageLoads.queue(std::move(action));
    };
  }

  // Every part a stand-in that records its call; scripts pass pages through
  // unchanged, the printer marks what it printed.
  std::shared_ptr<RoadParts> standInParts() {
    auto p = std::make_shared<RoadParts>();
    auto pageRunner = [this](std::string kind) {
      return [this, kind](const RefType&, const Uri& requestUri, const Uri& finalUri, const std::string& page,
                          const Params& params) -> ScriptResult<std::string> {
        calls.add(kind + " " + requestUri.toString() + " " + finalUri.toString() + " " + printValue(params));
        return kind == "printer" ? "printed:" + page : page;
      };
    };
    p->scripts.process = pageRunner("process");
    p->scripts.printer = pageRunner("printer");
    p->scripts.automate = pageRunner("automate");
    p->scripts.chat = pageRunner("chat");
    p->scripts.intercept = [this](const RefType& ref, const Uri& uri, const Params& params,
                                  const std::string& type) -> ScriptResult<InterceptResult> {
      calls.add("intercept " + uri.toString() + " " + printValue(params) + " " + type);
      const PageOutcome fetched = refProcessPage(ref)(ref, uri, std::nullopt).get();
      return InterceptResult{fetched.page.body, fetched.page.uri};
    };
    p->scripts.sendchat = [this](const RefType&, const Uri& uri, const Params& params) -> ScriptResult<std::string> {
      calls.add("sendchat " + uri.toString() + " " + printValue(params));
      return std::string();
    };
    p->scripts.sentchat = [this](const RefType&, const std::string& reply) { calls.add("sentchat " + reply); };
    p->state.loadState = [this](const RefType& ref) {
      calls.add("loadState");
      refSessionData(ref)->characterState.set(
          std::make_pair(StateIdentity{"Tester", 5, 2, "sid"}, LoadedState{{}, {}, {{"c", "1"}}, {}, {}}));
    };
    p->state.setStateValue = [this](const RefType&, const std::string& set, const std::string& name,
                                    const std::string& value) { calls.add("set " + set + " " + name + "=" + value); };
    p->state.loadSettingsFromServer = [this](const RefType&) -> std::optional<std::string> {
      calls.add("loadSettingsFromServer");
      return std::nullopt;
    };
    p->state.storeSettingsOnServer = [this](const RefType&, const std::string& reason) {
      calls.add("store " + reason);
    };
    p->game.rawRetrieve = [this](const RefType& ref, const Uri& uri, const std::optional<Params>& params, bool reload) {
      return game.retrieve(ref, uri, params, reload, calls);
    };
    p->game.loadApiStatus = [this](const RefType& ref, ApiStatusSlot holder) {
      calls.add("loadApiStatus");
      game.loadStatus(ref, std::move(holder));
    };
    p->logs.customLogsPage = [this](const RefType&, const std::optional<std::string>& which, const std::string& pwd) {
      calls.add("customLogsPage");
      return "logs which=" + which.value_or("-") + " pwd=" + pwd;
    };
    p->logs.compressOldLogs = [this](const RefType&, const std::string& name, int64_t ascension) {
      calls.add("compress " + name + " " + std::to_string(ascension));
    };
    p->updateDataFiles = [](const GlobalRefStuff&) {};
    p->fork = [this](Console& console, std::string label, std::function<void()> action) {
      forks.start(console, std::move(label), std::move(action));
    };
    return p;
  }

  // The connection handler's base record of a page-class request.
  RefType baseRef(std::optional<std::string> cookie = "PHPSESSID=sess1", const std::string& tag = "s") {
    const ServerSessionType session = sessions.sessionFor(cookie, baseUrl);
    const bool chat = tag == "w";
    ConnectionType connection{std::move(cookie),
                              "UA",
                              parse_uri_or_fail(baseUrl),
                              chat ? session.chatLastRequestEnd : session.pageLastRequestEnd,
                              tag,
                              chat ? session.chatRequestChannel : session.pageRequestChannel};
    return RefType{LogRefStuff{chat ? channels->discardQueue() : channels->textLogQueue(), channels->textLogQueue()},
                   ProcessingRefStuff{}, OtherRefStuff{connection, session.serverSessionData}, false,
                   channels->globalStuff()};
  }

  std::vector<std::string> logLines(const std::string& name) {
    forks.joinAll();
    EXPECT_TRUE(channels->drain(std::chrono::seconds(10)));
    return splitLines(readFile(dirs.infoLog(name)));
  }

  std::vector<DbRow> pageLoadRows(const std::string& columns) {
    forks.joinAll();
    waitForRows();
    return pageLoads.call(
        [&](Database& db) { return query_db(console, db, "SELECT " + columns + " FROM pageloads;"); });
  }

  bool consoleHas(const std::string& line) const {
    const std::vector<std::string> lines = console.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

}  // namespace tarnwick::testing
