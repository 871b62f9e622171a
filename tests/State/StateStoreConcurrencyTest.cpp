// Several requests of one session changing, loading and storing the state
// at once, and several threads updating one named state file.
#include <gmock/gmock.h>

#include <latch>
#include <thread>

#include "State/ServerCopy.h"
#include "State/StateStore.h"
#include "State/StateTestSupport.h"
#include "Util/Settings.h"
#include "Util/TempDir.h"

namespace tarnwick {
namespace {

class StateStoreConcurrency : public testing::StoreTest {};

constexpr int kThreads = 4;
constexpr int kRounds = 40;

// Runs round(t, i) for kRounds rounds on each of kThreads threads that start
// together, and waits for them.
template <typename Round>
void roundsOnThreadsAtOnce(const Round& round) {
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) round(t, i);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// What the server's copy says its sets are, as a store compares them.
std::string serverCopySets(const std::string& actionbar) {
  const JsonValue copy = *firstMember(readJson(actionbar), kServerStateMember);
  const auto state = [&](const char* set) { return copy.member(set)->member("state")->asString(); };
  return "(" + state("character") + "," + state("ascension") + "," + state("day") + ")";
}

TEST_F(StateStoreConcurrency, ChangesLoadsAndStoresOfOneSessionLoseNothing) {
  store().loadState();
  const JsonValue copyWithoutStamp = readJson(R"({"character":{"name":"Hero"}})");
  const std::string sets[] = {"session", "day", "character", "request", "fight"};
  roundsOnThreadsAtOnce([&](int t, int i) {
    const std::string& set = sets[static_cast<size_t>(i + t) % std::size(sets)];
    store().setStateValue(set, "t" + std::to_string(t) + "." + set, std::to_string(i));
    if (i % 5 == 0) store().loadState();
    if (i % 7 == 0) store().storeSettingsOnServer("testing");
    if (i % 3 == 0) store().applyServerSettings(copyWithoutStamp);  // takes nothing over, replaces the pair
  });

  // Every thread's last value of each of its variables is held.
  LoadedState expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string& set = sets[static_cast<size_t>(i + t) % std::size(sets)];
      const std::string name = "t" + std::to_string(t) + "." + set;
      if (set == "session") expected.session[name] = std::to_string(i);
      if (set == "day") expected.day[name] = std::to_string(i);
      if (set == "character") expected.character[name] = std::to_string(i);
      if (set == "request") expected.request[name] = std::to_string(i);
      if (set == "fight") expected.day["fight." + name] = std::to_string(i);
    }
  }
  LoadedState heldNow = held();
  heldNow.session.erase("ascension number");
  heldNow.session.erase("character");
  heldNow.session.erase("day");
  heldNow.session.erase("pwd");
  EXPECT_EQ(heldNow, expected);
  // The tables hold what memory holds, and the server holds what the
  // session says it stored last.
  EXPECT_EQ(db.table("day_5_2"), expected.day);
  EXPECT_EQ(db.table(sessionTable()), expected.session);
  StateSet character = db.table("character");
  character.erase("turnsplayed last state change");
  EXPECT_EQ(character, expected.character);
  EXPECT_EQ(server.overlappingStores(), 0) << "two stores of the session interleaved";
  EXPECT_EQ(serverCopySets(server.actionbar()), session->lastStoredSettings.get());
  store().storeSettingsOnServer("the last store");
  EXPECT_EQ(serverCopySets(server.actionbar()), storedSettingsText(held()));
}

TEST_F(StateStoreConcurrency, CopiesOfTheStateStayWholeWhileOtherThreadsChangeIt) {
  // Copies share their sets with the held state; readers go through them
  // while writers change variables, and each copy keeps what it was.
  store().loadState();
  roundsOnThreadsAtOnce([&](int t, int i) {
    if (t % 2 == 0) {
      store().setStateValue(i % 2 == 0 ? "session" : "request", "v" + std::to_string(t), std::to_string(i));
      return;
    }
    const LoadedState copy = held();
    const std::string printed = printValue(copy.session.get()) + printValue(copy.request.get());
    EXPECT_EQ(printValue(copy.session.get()) + printValue(copy.request.get()), printed);
  });
  EXPECT_EQ(store().getStateValue("session", "v0"), std::to_string(kRounds - 2));
  EXPECT_EQ(store().getStateValue("request", "v2"), std::to_string(kRounds - 1));
}

TEST_F(StateStoreConcurrency, UpdatesOfOneStateFileLoseNothing) {
  testing::TempDir tmp;
  ManualClock clock{makeUtcTimestamp(2012, 5, 6, 14, 3, 27, 0)};
  MapSettings settings{{{"TARNWICK_DIRECTORY", tmp.path()}}};
  const Services services{console, clock, settings};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        updateStateFile(services, "chat-Hero.state", [t](StateSet s) {
          for (const std::string& counter : {std::string("shared"), "t" + std::to_string(t)})
            s[counter] = std::to_string(std::stoi(s.contains(counter) ? s[counter] : "0") + 1);
          return s;
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  StateSet expected = {{"shared", std::to_string(kThreads * kRounds)}};
  for (int t = 0; t < kThreads; ++t) expected["t" + std::to_string(t)] = std::to_string(kRounds);
  EXPECT_EQ(readStateFile(services, "chat-Hero.state"), expected);
}

}  // namespace
}  // namespace tarnwick
