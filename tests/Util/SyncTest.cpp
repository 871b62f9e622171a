#include "Util/Sync.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Util/Eventually.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

TEST(BlockingQueue, FifoAcrossThreadsAndClose) {
  BlockingQueue<int> q;
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) q.push(i);
    q.close();
  });
  std::vector<int> got;
  while (auto v = q.pop()) got.push_back(*v);
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
  EXPECT_FALSE(q.popFor(1ms));
}

TEST(Slot, FirstFillWinsAndReadersShareIt) {
  Slot<std::string> slot;
  std::thread reader([slot] { EXPECT_EQ(slot.get(), "first"); });
  EXPECT_TRUE(slot.set("first"));
  EXPECT_FALSE(slot.set("second"));
  EXPECT_FALSE(slot.fail(std::make_exception_ptr(InternalError("late"))));
  reader.join();
  EXPECT_EQ(slot.get(), "first");
}

TEST(Slot, GuardFillsWithTheFailureOfAnEarlyExit) {
  Slot<int> slot;
  std::thread producer([slot]() mutable {
    Slot<int>::Guard guard(slot);
    slot.fulfil([]() -> int { throw NetworkError("connect failed"); });
  });
  producer.join();
  try {
    slot.get();
    FAIL() << "expected a failure";
  } catch (const TarnwickException& e) {
    EXPECT_EQ(e.display(), "Network error: connect failed");
  }

  Slot<int> silent;
  { Slot<int>::Guard guard(silent); }
  EXPECT_TRUE(silent.isFilled());
  EXPECT_THROW(silent.get(), std::runtime_error);
}

// What runs at the fill: whenFilled just before readers see the value,
// whenReadable once they can (it may read the slot itself), both on the
// filling thread, or at once when that moment has passed; producedByIfNone
// names a producer only where there is none.
TEST(Slot, CallbacksAtTheFillAndOneProducerAtMost) {
  Slot<int> slot;
  std::vector<std::string> seen;
  slot.whenFilled([&] { seen.push_back("filled, readable " + std::to_string(slot.waitFor(0s))); });
  slot.whenReadable([&] { seen.push_back("readable " + std::to_string(slot.get())); });
  CapturingConsole console;
  const auto first = std::make_shared<ClaimableAction>(console, "test:first", [] {});
  const auto second = std::make_shared<ClaimableAction>(console, "test:second", [] {});
  EXPECT_TRUE(slot.producedByIfNone(first));
  EXPECT_FALSE(slot.producedByIfNone(second));
  std::thread filler([&] { slot.set(7); });
  filler.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"filled, readable 0", "readable 7"}));
  slot.whenReadable([&] { seen.push_back("late"); });
  EXPECT_EQ(seen.back(), "late");
  EXPECT_FALSE(slot.producedByIfNone(second));
}

TEST(Cell, UpdateIsAtomic) {
  Cell<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) counter.update([](long v) { return v + 1; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.get(), 8000);
}

// What a replaced value's release runs may reach the cell again (a Lua
// state closing runs script finalizers that can use the script cache): it
// runs after the cell's lock is let go.
TEST(Cell, ReplacedValuesAreReleasedOutsideTheLock) {
  struct ReachesTheCell {
    std::function<void()> onRelease;
    ~ReachesTheCell() { onRelease(); }
  };
  using Held = std::shared_ptr<ReachesTheCell>;
  Cell<Held> cell;
  int released = 0;
  const auto reachingValue = [&] {
    auto value = std::make_shared<ReachesTheCell>();
    value->onRelease = [&] {
      // A second thread reads the cell; under the lock it would wait.
      Slot<bool> read;
      std::thread reader([&] { read.fulfil([&] { return cell.get() != nullptr || true; }); });
      EXPECT_TRUE(read.waitFor(std::chrono::seconds(20)));
      reader.join();
      ++released;
    };
    return value;
  };
  cell.set(reachingValue());
  cell.set(nullptr);
  cell.set(reachingValue());
  cell.update([](Held) { return Held(); });
  EXPECT_EQ(released, 2);
}

TEST(Cell, ExchangeHandsBackTheReplacedValue) {
  Cell<std::string> cell("old");
  EXPECT_EQ(cell.exchange("new"), "old");
  EXPECT_EQ(cell.get(), "new");
}

// read hands fn the held value itself: no copy of it is made.
TEST(Cell, ReadLooksAtTheValueWithoutCopyingIt) {
  struct Counted {
    Counted() = default;
    Counted(const Counted& other) : part(other.part), copies(other.copies + 1) {}
    std::string part = "part";
    int copies = 0;
  };
  Cell<Counted> cell;
  EXPECT_EQ(cell.read([](const Counted& held) { return held.part + "/" + std::to_string(held.copies); }), "part/0");
}

TEST(Cell, AFailingUpdateLeavesTheValue) {
  Cell<std::string> cell("kept");
  EXPECT_THROW(cell.update([](std::string v) -> std::string {
    v += "lost";
    throw std::runtime_error("no");
  }),
               std::runtime_error);
  EXPECT_EQ(cell.get(), "kept");
}

// Fills a slot when destroyed. fork_logged's thread destroys the action,
// and this with it, only after the action has returned and any warning line
// has been printed, so waiting on the slot waits for the whole run.
class EndSignal {
 public:
  explicit EndSignal(Slot<bool> ended) : ended_(std::move(ended)) {}
  EndSignal(const EndSignal&) = delete;
  EndSignal& operator=(const EndSignal&) = delete;
  ~EndSignal() { ended_.set(true); }

 private:
  Slot<bool> ended_;
};

TEST(ForkLogged, FailurePrintsOneWarningLine) {
  CapturingConsole console;
  Slot<bool> ended;
  fork_logged(console, "proxy:logresult",
              [signal = std::make_shared<EndSignal>(ended)] { throw InternalError("x"); });
  ended.get();
  EXPECT_EQ(console.lines(), std::vector<std::string>{"WARNING: proxy:logresult exception: Internal error: x"});
}

TEST(ForkLogged, ReturnsWithoutWaitingAndSuccessPrintsNothing) {
  CapturingConsole console;
  Slot<bool> release, ended;
  fork_logged(console, "tws:blocked", [release, signal = std::make_shared<EndSignal>(ended)] {
    release.get();
  });
  EXPECT_FALSE(ended.isFilled());  // the action is still blocked
  release.set(true);
  ended.get();
  EXPECT_TRUE(console.lines().empty());
}

std::string thisThreadsName() {
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return "?";
  return name;
}

// Each action names the thread it runs on after its label, cut to the 15
// bytes the system keeps; the last case most likely runs on the thread the
// one before it used, which must take the new name.
TEST(ForkLogged, TheThreadIsNamedAfterTheActionsLabel) {
  struct Case {
    const char* label;
    const char* name;
  };
  const Case cases[] = {{"tws:handleconn", "tws:handleconn"},
                        {"HTTP:load_api_status_to_mv", "HTTP:load_api_s"},
                        {"tws:mvseq", "tws:mvseq"}};
  for (const Case& c : cases) {
    CapturingConsole console;
    Slot<std::string> seen;
    fork_logged(console, c.label, [seen]() mutable { seen.set(thisThreadsName()); });
    EXPECT_EQ(seen.get(), c.name) << c.label;
  }
}

// A reader that runs a slot's producer itself keeps its own name: the
// label names the thread forked for the action, not the one that claims it.
TEST(ForkLogged, AReaderThatClaimsAnActionKeepsItsName) {
  CapturingConsole console;
  std::string nameDuring, nameAfter;
  std::thread reader([&] {
    ::pthread_setname_np(::pthread_self(), "tws:handleconn");
    Slot<int> filled;
    const auto fill = std::make_shared<ClaimableAction>(console, "proxy:process", [&nameDuring, filled]() mutable {
      nameDuring = thisThreadsName();
      filled.set(7);
    });
    filled.producedBy(fill);
    EXPECT_EQ(filled.get(), 7);
    nameAfter = thisThreadsName();
  });
  reader.join();
  EXPECT_EQ(nameDuring, "tws:handleconn");
  EXPECT_EQ(nameAfter, "tws:handleconn");
}

// Actions forked in rounds: the first round's threads are new, later
// rounds find threads of earlier actions waiting. Every action of a round
// waits until all of the round have started, so an action handed to a
// waiting thread that did not start at once would hold the round up.
TEST(ForkLoggedConcurrency, EveryActionStartsAtOnceOnANewOrAWaitingThread) {
  CapturingConsole console;
  constexpr int kActions = 8;
  for (int round = 0; round < 20; ++round) {
    auto started = std::make_shared<std::atomic<int>>(0);
    Slot<bool> allStarted;
    std::vector<Slot<bool>> ended(kActions);
    for (int i = 0; i < kActions; ++i)
      fork_logged(console, "tws:round", [started, allStarted, signal = std::make_shared<EndSignal>(ended[i])]() mutable {
        if (started->fetch_add(1) + 1 == kActions) allStarted.set(true);
        if (!allStarted.waitFor(30s)) throw InternalError("an action of the round never started");
      });
    for (Slot<bool>& end : ended) ASSERT_TRUE(end.waitFor(60s)) << "round " << round;
  }
  EXPECT_TRUE(console.lines().empty());
}

// The action that fills a slot, run by a reader that comes first.
TEST(SlotProducer, AReaderRunsAnUnclaimedProducerAndAFailureIsReportedAsForked) {
  CapturingConsole console;
  Slot<int> filled;
  std::thread::id ranOn;
  const auto fill = std::make_shared<ClaimableAction>(console, "proxy:process", [&ranOn, filled]() mutable {
    ranOn = std::this_thread::get_id();
    filled.set(7);
  });
  filled.producedBy(fill);
  EXPECT_EQ(filled.get(), 7);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(fill->claimAndRun());  // the forked thread, late, runs nothing

  Slot<int> failing;
  const auto fail = std::make_shared<ClaimableAction>(console, "proxy:process", [] { throw InternalError("x"); });
  failing.producedBy(fail);
  Slot<int>::Guard guard(failing);
  EXPECT_FALSE(failing.waitFor(0s));
  EXPECT_EQ(console.lines(), std::vector<std::string>{"WARNING: proxy:process exception: Internal error: x"});
}

TEST(SlotProducer, AProducerItsRunnerDroppedIsNotRunByReaders) {
  CapturingConsole console;
  Slot<int> slot;
  bool ran = false;
  {
    Slot<int>::Guard guard(slot);
    const auto dropped = std::make_shared<ClaimableAction>(console, "proxy:process", [&ran] { ran = true; });
    slot.producedBy(dropped);
  }
  EXPECT_THROW(slot.get(), std::runtime_error);
  EXPECT_FALSE(ran);
}

// An action a reader may run only once it is ready: before, readers wait
// as for any slot, and a not-ready action is left to its own thread.
TEST(SlotProducer, AReaderRunsAProducerOnlyOnceItIsReady) {
  CapturingConsole console;
  for (const bool runnable : {true, false}) {
    SCOPED_TRACE(runnable);
    Slot<bool> input;
    Slot<int> out;
    std::thread::id ranOn;
    const auto action = std::make_shared<ClaimableAction>(
        console, "HTTP:mv_val", [&ranOn, out]() mutable {
          ranOn = std::this_thread::get_id();
          out.set(1);
        },
        [input](ClaimableAction::TimePoint until) { return input.waitUntil(until) && input.get(); });
    out.producedBy(action);
    EXPECT_FALSE(out.waitFor(0s));  // not ready: nothing ran
    input.set(runnable);
    if (runnable) {
      EXPECT_EQ(out.get(), 1);
      EXPECT_EQ(ranOn, std::this_thread::get_id());
    } else {
      EXPECT_FALSE(out.waitFor(0s));
      std::thread forked([action] { action->runWhenReady(); });
      EXPECT_EQ(out.get(), 1);
      forked.join();
      EXPECT_NE(ranOn, std::this_thread::get_id());
    }
  }
}

// The forked thread, finding the action ready while a reader waits for it,
// leaves it to that reader.
TEST(SlotProducerConcurrency, AWaitingReaderRunsTheReadyActionBeforeItsThread) {
  CapturingConsole console;
  for (int round = 0; round < 50; ++round) {
    Slot<bool> input;
    Slot<bool> readerWaits;
    Slot<std::thread::id> ranOn;
    const auto action = std::make_shared<ClaimableAction>(
        console, "HTTP:mv_val", [ranOn]() mutable { ranOn.set(std::this_thread::get_id()); },
        [input, readerWaits](ClaimableAction::TimePoint until) mutable {
          if (until != ClaimableAction::TimePoint::max()) readerWaits.set(true);
          return input.waitUntil(until) && input.get();
        });
    ranOn.producedBy(action);
    std::thread forked([action] { action->runWhenReady(); });
    std::thread::id readerId;
    std::thread reader([&] {
      readerId = std::this_thread::get_id();
      EXPECT_TRUE(ranOn.waitFor(60s));
    });
    ASSERT_TRUE(readerWaits.waitFor(60s));
    input.set(true);
    reader.join();
    forked.join();
    EXPECT_EQ(ranOn.get(), readerId) << "round " << round;
  }
}

// A reader and the action's own thread race for the claim: the action runs
// once, and the reader gets its value either way.
TEST(SlotProducerConcurrency, TheActionRunsOnceWhoeverClaimsIt) {
  CapturingConsole console;
  for (int round = 0; round < 200; ++round) {
    Slot<int> slot;
    auto runs = std::make_shared<std::atomic<int>>(0);
    const auto action = std::make_shared<ClaimableAction>(console, "proxy:process", [runs, slot, round]() mutable {
      runs->fetch_add(1);
      slot.set(round);
    });
    slot.producedBy(action);
    std::thread forked([action] { action->claimAndRun(); });
    EXPECT_EQ(slot.get(), round);
    forked.join();
    EXPECT_EQ(runs->load(), 1);
  }
}

TEST(TurnOrder, StepsRunInTurnOrderWhateverOrderTheyArriveIn) {
  // Turns 0..3; the steps arrive in the order given, turn 2 is given up.
  struct Case {
    std::string name;
    std::vector<int> arrival;
    std::vector<std::vector<int>> ranAfterEach;
  };
  const std::vector<Case> cases = {
      {"in order", {0, 1, 3, 2}, {{0}, {0, 1}, {0, 1}, {0, 1, 3}}},
      {"front last", {3, 1, 2, 0}, {{}, {}, {}, {0, 1, 3}}},
      {"given up first", {2, 3, 1, 0}, {{}, {}, {}, {0, 1, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnOrder order;
    std::vector<TurnOrder::Turn> turns;
    for (int i = 0; i < 4; ++i) turns.push_back(order.take());
    std::vector<int> ran;
    for (size_t step = 0; step < c.arrival.size(); ++step) {
      const int turn = c.arrival[step];
      if (turn == 2) turns[2] = TurnOrder::Turn();  // dropped unrun: given up
      else turns[static_cast<size_t>(turn)].run([&ran, turn] { ran.push_back(turn); });
      EXPECT_EQ(ran, c.ranAfterEach[step]) << "after turn " << turn;
    }
  }
}

TEST(WriterThread, SurvivesAFailingActionAndKeepsOrder) {
  CapturingConsole console;
  auto log = std::make_unique<std::vector<int>>();
  WriterThread<std::vector<int>> writer(console, "tws:test", std::move(log));
  writer.queue([](std::vector<int>& v) { v.push_back(1); });
  writer.queue([](std::vector<int>&) { throw InternalError("disk full"); });
  writer.queue([](std::vector<int>& v) { v.push_back(2); });
  const auto seen = writer.call([](std::vector<int>& v) { return v; });
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(console.lines(), std::vector<std::string>{"WARNING: tws:test exception: Internal error: disk full"});
  EXPECT_THROW(writer.call([](std::vector<int>&) -> int { throw StateException(); }), TarnwickException);
  EXPECT_TRUE(writer.drain(1s));
}

TEST(WriterThread, ItsThreadIsNamedAfterItsLabel) {
  CapturingConsole console;
  WriterThread<int> writer(console, "tws:pageloaddb", std::make_unique<int>(0));
  EXPECT_EQ(writer.call([](int&) { return thisThreadsName(); }), "tws:pageloaddb");
}

// Many request threads queue lines on one log writer at once, some waiting
// for their action: every action runs, each thread's in the order queued,
// and the writer's resource is only ever touched by the writer thread.
TEST(WriterThreadConcurrency, ActionsFromManyThreadsAllRunInEachThreadsOrder) {
  using Seen = std::vector<std::pair<int, int>>;  // (thread, action number)
  CapturingConsole console;
  WriterThread<Seen> writer(console, "tws:test", std::make_unique<Seen>());
  constexpr int kThreads = 6;
  constexpr int kEach = 300;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&writer, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto record = [t, i](Seen& seen) { seen.emplace_back(t, i); };
        if (i % 50 == 49) writer.call(record);
        else writer.queue(record);
      }
    });
  std::thread drainer([&writer] { EXPECT_TRUE(writer.drain(60s)); });
  for (auto& p : producers) p.join();
  drainer.join();
  EXPECT_TRUE(writer.drain(60s));
  const Seen seen = writer.call([](Seen& s) { return s; });
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& [thread, number] : seen) EXPECT_EQ(number, next[thread]++) << "thread " << thread;
  EXPECT_TRUE(console.lines().empty());
}

// With no idle time at all the worker ends whenever the queue runs empty,
// so pushes keep meeting a worker that is just ending.
TEST(OnDemandWorkerConcurrency, ActionsFromManyThreadsRunOneAtATimeInEachThreadsOrder) {
  using Seen = std::vector<std::pair<int, int>>;  // (thread, action number)
  CapturingConsole console;
  OnDemandWorker worker(console, "HTTPlow:test", 0ms);
  constexpr int kThreads = 6;
  constexpr int kEach = 300;
  std::mutex seenMutex;
  Seen seen;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<Slot<bool>> lastDone(kThreads);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        worker.push([&, t, i, last = lastDone[t]]() mutable {
          if (running.fetch_add(1) != 0) overlapped = true;
          {
            std::lock_guard lock(seenMutex);
            seen.emplace_back(t, i);
          }
          running.fetch_sub(1);
          if (i == kEach - 1) last.set(true);
        });
        if (i % 50 == 0) std::this_thread::yield();
      }
    });
  for (auto& p : producers) p.join();
  for (const Slot<bool>& last : lastDone) ASSERT_TRUE(last.waitFor(60s));
  EXPECT_FALSE(overlapped.load());
  std::lock_guard lock(seenMutex);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& [thread, number] : seen) EXPECT_EQ(number, next[thread]++) << "thread " << thread;
  EXPECT_TRUE(console.lines().empty());
}

TEST(OnDemandWorkerConcurrency, TheWorkerEndsWhenIdleOrClosedAndStartsWithTheNextAction) {
  CapturingConsole console;
  const auto runOne = [](OnDemandWorker& worker) {
    Slot<bool> ran;
    worker.push([ran]() mutable { ran.set(true); });
    return ran.waitFor(30s);
  };
  // A long idle limit: the worker waits for more until the queue closes.
  OnDemandWorker patient(console, "HTTPlow:test", 1h);
  EXPECT_TRUE(runOne(patient));
  EXPECT_TRUE(patient.workerRunning());
  patient.close();
  EXPECT_TRUE(testing::eventually([&] { return !patient.workerRunning(); }));

  OnDemandWorker brief(console, "HTTPlow:test", 0ms);
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(runOne(brief));
    EXPECT_TRUE(testing::eventually([&] { return !brief.workerRunning(); }));
  }
  // A failing action stops nothing.
  brief.push([] { throw std::runtime_error("broken"); });
  EXPECT_TRUE(runOne(brief));

  // Without a console nothing runs what is queued.
  OnDemandWorker unserved;
  Slot<bool> ran;
  unserved.push([ran]() mutable { ran.set(true); });
  EXPECT_FALSE(unserved.workerRunning());
  EXPECT_FALSE(ran.isFilled());
  EXPECT_TRUE(console.lines().empty());
}

// A turn runs on the thread that waits for it; one whose reader does not
// wait runs on the way of a later reader, and what nobody reaches runs
// when the queue closes. Only the reader of the item itself gets its time
// limit.
TEST(OnDemandWorker, ATurnRunsOnItsReadersThreadAndNoneIsLeftUnrun) {
  using TimePoint = OnDemandWorker::TimePoint;
  CapturingConsole console;
  OnDemandWorker queue(console, "HTTPlow:test", 1h);
  struct Ran {
    std::string name;
    std::thread::id thread;
    bool limited;
  };
  std::mutex ranMutex;
  std::vector<Ran> ran;
  const auto record = [&](std::string name) {
    return [&, name](TimePoint until) {
      std::lock_guard lock(ranMutex);
      ran.push_back(Ran{name, std::this_thread::get_id(), until != TimePoint::max()});
    };
  };
  const std::thread::id self = std::this_thread::get_id();
  const auto limit = std::chrono::steady_clock::now() + 1h;

  const auto first = queue.pushTurn(record("first"));
  EXPECT_FALSE(queue.workerRunning());  // a turn wakes no thread
  EXPECT_TRUE(first->runBy(limit));
  const auto unread = queue.pushTurn(record("unread"));
  const auto second = queue.pushTurn(record("second"));
  EXPECT_TRUE(second->runBy(TimePoint::max()));
  EXPECT_TRUE(unread->done());
  EXPECT_FALSE(queue.workerRunning());
  const auto atClose = queue.pushTurn(record("at close"));
  queue.close();
  ASSERT_TRUE(testing::eventually([&] { return atClose->done(); }));

  std::lock_guard lock(ranMutex);
  ASSERT_EQ(ran.size(), 4u);
  const std::vector<std::string> order = {"first", "unread", "second", "at close"};
  for (size_t i = 0; i < ran.size(); ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(ran[i].name, order[i]);
    EXPECT_EQ(ran[i].thread == self, i < 3);
    EXPECT_EQ(ran[i].limited, i == 0);
  }
  EXPECT_TRUE(console.lines().empty());
}

// Readers from many threads, some reading at once, some later and some
// never, with worker items between: every item runs, one at a time, in the
// order in which it was queued.
// What follows an action on a thread of its own (whenDone) starts once the
// queue is free, so that it finds the next turn runnable at once; and an
// earlier action that a reader runs on its way ends at that reader's limit,
// which no other's action may hold it past.
TEST(OnDemandWorker, WhenDoneFindsTheQueueFreeAndAReaderLendsItsLimitOnItsWay) {
  using TimePoint = OnDemandWorker::TimePoint;
  CapturingConsole console;
  OnDemandWorker queue(console, "HTTPlow:test", 1h);
  std::optional<TimePoint> earlierUntil;
  const auto earlier = queue.pushTurn([&](TimePoint until) { earlierUntil = until; });
  const auto mine = queue.pushTurn([](TimePoint) {});
  const auto next = queue.pushTurn([](TimePoint) {});
  std::optional<bool> nextRanAtOnce;
  std::thread::id doneOn;
  mine->whenDone([&] {
    doneOn = std::this_thread::get_id();
    nextRanAtOnce = next->runBy(std::chrono::steady_clock::now());
  });
  const TimePoint limit = std::chrono::steady_clock::now() + 1h;
  EXPECT_TRUE(mine->runBy(limit));
  EXPECT_EQ(earlierUntil, limit);
  EXPECT_EQ(doneOn, std::this_thread::get_id());
  EXPECT_EQ(nextRanAtOnce, true);
  bool late = false;
  mine->whenDone([&] { late = true; });
  EXPECT_TRUE(late);
  EXPECT_TRUE(earlier->done());
}

TEST(OnDemandWorkerConcurrency, TurnsRunOneAtATimeInQueueOrderWhoeverRunsThem) {
  using TimePoint = OnDemandWorker::TimePoint;
  CapturingConsole console;
  OnDemandWorker queue(console, "HTTPlow:test", 0ms);
  constexpr int kThreads = 6;
  constexpr int kEach = 200;
  std::mutex orderMutex;  // numbers the items in queue order
  long next = 0;
  std::vector<long> ran;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::mutex turnsMutex;
  std::vector<std::shared_ptr<const OnDemandWorker::Turn>> turns;
  std::vector<Slot<bool>> workerItems;
  const auto item = [&](long number) {
    return [&, number] {
      if (running.fetch_add(1) != 0) overlapped = true;
      ran.push_back(number);  // one at a time, so no lock of its own
      running.fetch_sub(1);
    };
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t)
    readers.emplace_back([&] {
      std::vector<std::shared_ptr<const OnDemandWorker::Turn>> later;
      for (int i = 0; i < kEach; ++i) {
        std::shared_ptr<const OnDemandWorker::Turn> turn;
        {
          std::lock_guard lock(orderMutex);
          if (i % 10 == 0) {
            Slot<bool> done;
            queue.push([run = item(next++), done]() mutable {
              run();
              done.set(true);
            });
            std::lock_guard turnsLock(turnsMutex);
            workerItems.push_back(done);
          }
          turn = queue.pushTurn([run = item(next++)](TimePoint) { run(); });
        }
        {
          std::lock_guard turnsLock(turnsMutex);
          turns.push_back(turn);
        }
        if (i % 3 == 0) {
          EXPECT_TRUE(turn->runBy(TimePoint::max()));
        } else if (i % 3 == 1) {
          later.push_back(turn);
        }
      }
      for (const auto& turn : later) EXPECT_TRUE(turn->runBy(TimePoint::max()));
    });
  for (auto& reader : readers) reader.join();
  queue.close();
  ASSERT_TRUE(testing::eventually([&] {
    return std::all_of(turns.begin(), turns.end(), [](const auto& turn) { return turn->done(); });
  }));
  for (const Slot<bool>& done : workerItems) ASSERT_TRUE(done.waitFor(60s));
  ASSERT_TRUE(testing::eventually([&] { return !queue.workerRunning(); }));
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(ran.size(), static_cast<size_t>(next));
  for (size_t i = 0; i < ran.size(); ++i) ASSERT_EQ(ran[i], static_cast<long>(i));
  EXPECT_TRUE(console.lines().empty());
}

TEST(Console, ConcurrentLinesNeverInterleave) {
  CapturingConsole console;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&console, t] {
      for (int i = 0; i < 200; ++i) console.printLine(std::string(50, static_cast<char>('a' + t)));
    });
  for (auto& t : threads) t.join();
  const auto lines = console.lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) EXPECT_EQ(l, std::string(50, l[0]));
}

}  // namespace
}  // namespace tarnwick
