// The concurrency primitives that every module uses instead of ad-hoc
// locking: an unbounded queue, a write-once slot, a value cell, a writer
// thread that runs queued actions in order, and the labelled background
// runner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "Util/Clock.h"
#include "Util/Console.h"
#include "Util/FailureText.h"
#include "Util/Platform.h"

namespace tarnwick {

// Unbounded FIFO for many producers and consumers. close() wakes every
// waiting consumer; items queued before the close are still handed out.
template <typename T>
class BlockingQueue {
 public:
  void push(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }

  // Waits for the next item; nothing once the queue is closed and empty.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    return takeLocked();
  }

  // Waits for at least one item and takes every item queued by then, in
  // order: a consumer that runs items in bursts takes the lock once per
  // burst, not once per item. Empty once the queue is closed and empty.
  std::deque<T> popAll() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    std::deque<T> taken;
    taken.swap(items_);
    return taken;
  }

  // Takes every item queued now, in order, without waiting.
  std::deque<T> takeAll() {
    std::lock_guard lock(mutex_);
    std::deque<T> taken;
    taken.swap(items_);
    return taken;
  }

  // Like pop(), but gives up after the timeout.
  template <typename Rep, typename Period>
  std::optional<T> popFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    return takeLocked();
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A background action that a reader of the slot it fills may run itself
// (see Slot::producedBy); the thread it was forked to runs it through
// claimAndRun too. Whichever thread claims it first runs it, exactly once;
// a later claim does nothing. A reader that would only wait for the
// action's thread to be scheduled runs it at once instead, which spares a
// page a thread hand-over. A failure of the action prints "WARNING: " +
// label + " exception: " + its display text, as fork_logged prints it, on
// whichever thread ran it.
class ClaimableAction {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Waits, at most until the given time (TimePoint::max(): without end),
  // until the action may run on a reader's thread; false when it may not,
  // or not yet. For an action that a reader must not run while its first
  // steps would wait past the reader's own time limit.
  using Readiness = std::function<bool(TimePoint until)>;

  ClaimableAction(Console& console, std::string label, std::function<void()> action, Readiness ready = nullptr)
      : console_(console), label_(std::move(label)), action_(std::move(action)), ready_(std::move(ready)) {}
  ClaimableAction(const ClaimableAction&) = delete;
  ClaimableAction& operator=(const ClaimableAction&) = delete;

  // Runs the action unless it was claimed before; true when this call ran
  // it. The action's captures are released when it ends.
  bool claimAndRun() noexcept;

  // A reader's claim: once the action is ready (waiting for that at most
  // until `until`), claimAndRun. False when it did not run the action.
  bool claimAndRunBy(TimePoint until) noexcept;

  // The claim of the thread the action was forked to: once the action is
  // ready, it leaves it to a reader that waits for it then, and runs it
  // itself when none does (or the reader gave up).
  void runWhenReady() noexcept;

  // For an action that its readers are to run and whose input is there now
  // (called by what fills that input): starts it on a thread of its own
  // through `fork` unless it has been claimed or a reader is about to run
  // it (unless readers cannot run it: `readersWillNot`), so it runs even
  // when no reader comes. A fork that fails is dropped (the action's own
  // guards report that it never ran).
  using Fork = std::function<void(Console&, std::string label, std::function<void()> action)>;
  static void forkUnlessClaimed(const std::shared_ptr<ClaimableAction>& action, const Fork& fork,
                                bool readersWillNot = false) noexcept;

 private:
  Console& console_;
  const std::string label_;
  std::atomic<bool> claimed_{false};
  std::function<void()> action_;
  const Readiness ready_;
  std::mutex readersMutex_;
  std::condition_variable readersGone_;
  int readersWaiting_ = 0;
};

// A write-once, read-many slot holding a value or a failure. Copies share
// the slot. The first fill wins; later fills are ignored and report false.
template <typename T>
class Slot {
 public:
  Slot() : state_(std::make_shared<State>()) { state_->future = state_->promise.get_future().share(); }

  // Names the action that fills the slot: get and waitFor (whatever its
  // timeout) run it on the reader's thread when no thread has claimed it
  // yet. The action's own
  // waits must be bounded as the readers' are, since a reader then waits
  // through them. The slot does not keep the action alive: one that its
  // runner dropped unrun is not run by readers either.
  void producedBy(std::weak_ptr<ClaimableAction> action) {
    std::lock_guard lock(state_->producerMutex);
    state_->producer = std::move(action);
  }

  // producedBy unless the slot is filled or has a producer that still
  // lives; whether the action became the producer. Of several threads that
  // would each start a load of the slot, only the first does.
  bool producedByIfNone(const std::shared_ptr<ClaimableAction>& action) {
    if (isFilled()) return false;
    std::lock_guard lock(state_->producerMutex);
    if (state_->producer.lock()) return false;
    state_->producer = action;
    return true;
  }

  // Starts the slot's producer on a thread of its own through `fork`
  // unless it has been claimed (ClaimableAction::forkUnlessClaimed): for a
  // slot whose producer must run now although no reader may ever come.
  void produceInBackground(const ClaimableAction::Fork& fork) const {
    if (isFilled()) return;
    std::shared_ptr<ClaimableAction> producer;
    {
      std::lock_guard lock(state_->producerMutex);
      producer = state_->producer.lock();
    }
    if (producer) ClaimableAction::forkUnlessClaimed(producer, fork);
  }

  bool set(T value) {
    if (state_->filled.exchange(true)) return false;
    pass(state_->atFill);
    state_->promise.set_value(std::move(value));
    pass(state_->atReadable);
    return true;
  }

  bool fail(std::exception_ptr failure) {
    if (state_->filled.exchange(true)) return false;
    pass(state_->atFill);
    state_->promise.set_exception(std::move(failure));
    pass(state_->atReadable);
    return true;
  }

  // Runs fn as the slot is filled, on the thread that fills it, just before
  // readers see the value (at once, on this thread, when it is being filled
  // or filled already), so what fn starts is under way by the time a reader
  // goes on. The slot keeps fn until then: what fn holds lives as long as
  // the unfilled slot. fn must not throw, nor wait for the slot itself; it
  // is for starting what follows the fill (a background action that only a
  // reader would otherwise run).
  void whenFilled(std::function<void()> fn) { runAt(state_->atFill, std::move(fn)); }

  // Runs fn once readers can see the slot's value: on the thread that
  // fills the slot, right after the fill (at once, on this thread, when
  // the value can be read already). Unlike whenFilled, fn may read the
  // slot. The slot keeps fn until then. fn must not throw.
  void whenReadable(std::function<void()> fn) { runAt(state_->atReadable, std::move(fn)); }

  // Waits until filled or until the time passes, running the slot's
  // producer first as get and waitFor do; whether it is filled.
  bool awaitUntil(ClaimableAction::TimePoint until) const {
    const auto producer = runUnclaimedProducer(until);
    return waitUntil(until);
  }

  // Waits until filled; rethrows a stored failure.
  const T& get() const {
    const auto producer = runUnclaimedProducer(ClaimableAction::TimePoint::max());
    return state_->future.get();
  }

  bool isFilled() const { return state_->filled.load(); }

  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) const {
    // A century counts as no end (and keeps the sum below from overflowing).
    constexpr std::chrono::hours kNoEnd{24 * 365 * 100};
    const ClaimableAction::TimePoint until =
        timeout >= kNoEnd ? ClaimableAction::TimePoint::max()
                          : std::chrono::steady_clock::now() +
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    // The producer is kept while this reader waits, so that one it did not
    // run is not released (and its guards fill the slot) before the wait.
    const auto producer = runUnclaimedProducer(until);
    return waitUntil(until);
  }

  // Waits until filled or until the time passes (TimePoint::max(): without
  // end); whether it is filled. Runs no producer.
  bool waitUntil(ClaimableAction::TimePoint until) const {
    if (until == ClaimableAction::TimePoint::max()) {
      state_->future.wait();
      return true;
    }
    return state_->future.wait_until(until) == std::future_status::ready;
  }

  // Runs fn and fills the slot with its result or its failure.
  template <typename Fn>
  void fulfil(Fn&& fn) {
    try {
      set(fn());
    } catch (...) {
      fail(std::current_exception());
    }
  }

  // Fills the slot with a failure when it goes out of scope unfilled, so
  // no reader waits for ever on a producer that stopped before producing
  // (a thread that never started its work, an early return). Producers
  // that can fail use fulfil(), which stores the real failure.
  class Guard {
   public:
    explicit Guard(Slot slot) : slot_(std::move(slot)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!slot_.isFilled())
        slot_.fail(std::make_exception_ptr(std::runtime_error("the result was never produced")));
    }

   private:
    Slot slot_;
  };

 private:
  // A moment of the fill (the fill itself, the value readable) with what
  // is to run at it; what comes after it runs at once.
  struct Moment {
    bool passed = false;                        // under producerMutex
    std::vector<std::function<void()>> waiting;  // under producerMutex
  };

  void runAt(Moment& moment, std::function<void()> fn) {
    {
      std::lock_guard lock(state_->producerMutex);
      if (!moment.passed) {
        moment.waiting.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  void pass(Moment& moment) {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(state_->producerMutex);
      moment.passed = true;
      callbacks.swap(moment.waiting);
    }
    for (auto& callback : callbacks) callback();
  }

  std::shared_ptr<ClaimableAction> runUnclaimedProducer(ClaimableAction::TimePoint until) const {
    if (isFilled()) return nullptr;
    std::shared_ptr<ClaimableAction> producer;
    {
      std::lock_guard lock(state_->producerMutex);
      producer = state_->producer.lock();
    }
    if (producer) producer->claimAndRunBy(until);
    return producer;
  }

  struct State {
    std::promise<T> promise;
    std::shared_future<T> future;
    std::atomic<bool> filled{false};
    std::mutex producerMutex;
    std::weak_ptr<ClaimableAction> producer;
    Moment atFill;      // whenFilled
    Moment atReadable;  // whenReadable
  };
  std::shared_ptr<State> state_;
};

// A value behind a mutex. Never hold the lock across I/O, a wait or a
// script run: update() runs a short function on the value and nothing else.
// A replaced value is released after the lock is let go, so whatever its
// release runs (closing a Lua state, whose finalizers may reach this very
// cell) never runs under the lock.
template <typename T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T initial) : value_(std::move(initial)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Runs fn on the value under the lock and returns what fn returns: reads
  // one part of a large value without copying the whole of it. fn must be
  // as short as update's.
  template <typename Fn>
  auto read(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    return fn(static_cast<const T&>(value_));
  }

  void set(T value) {
    std::unique_lock lock(mutex_);
    std::swap(value_, value);
    lock.unlock();
    // `value` holds the replaced value now; it is released here.
  }

  // Replaces the value and hands back the one it held, so that the caller
  // chooses when that is released (never under this cell's lock).
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);
    return value;
  }

  // Atomically replaces the value with fn(old value) and returns the new one.
  // fn works on a copy, so a failing fn leaves the value as it was.
  template <typename Fn>
  T update(Fn&& fn) {
    std::unique_lock lock(mutex_);
    T replaced = fn(T(value_));
    std::swap(value_, replaced);
    T result = value_;
    lock.unlock();
    return result;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// Runs steps in the order in which their turns were taken, whatever the
// order in which the steps arrive: a step handed over for a turn is held,
// unrun, until every earlier turn has had its step run or was given up. No
// thread waits for a turn: the thread whose step completes the front of the
// line runs it and every held step behind it, one at a time. A step reports
// its own failures; one that throws is dropped with its failure.
class TurnOrder {
  struct Line;

 public:
  // One place in the line. Destroyed without a step, it is given up, so the
  // turns behind it are not held for ever.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        giveUp();
        line_ = std::move(other.line_);
        number_ = other.number_;
      }
      return *this;
    }
    ~Turn() { giveUp(); }

    // Hands over this turn's step; it runs now when every earlier turn is
    // done, else later on the thread that completes them. Once only.
    void run(std::function<void()> step);

   private:
    friend class TurnOrder;
    Turn(std::shared_ptr<Line> line, uint64_t number) : line_(std::move(line)), number_(number) {}
    void giveUp() noexcept;
    std::shared_ptr<Line> line_;
    uint64_t number_ = 0;
  };

  TurnOrder() : line_(std::make_shared<Line>()) {}
  TurnOrder(const TurnOrder&) = delete;
  TurnOrder& operator=(const TurnOrder&) = delete;

  // The next place in the line.
  Turn take();

 private:
  struct Line {
    std::mutex mutex;
    uint64_t next = 0;   // the number the next take() hands out
    uint64_t front = 0;  // the first turn whose step has not run
    std::map<uint64_t, std::function<void()>> held;  // an empty step: given up
    bool running = false;                             // a thread runs the front steps
    void hand(uint64_t number, std::function<void()> step) noexcept;
  };
  std::shared_ptr<Line> line_;
};

// Counts pieces of work under way (open connections, pending log writes):
// each is counted while its Token lives. tryEnter refuses once the limit is
// reached, and waitForNone lets an orderly end wait for the work to finish.
class ActivityCount {
 public:
  // Ends the count of one piece of work when destroyed, then lets go of
  // the owner it keeps alive (the holder of the count). Movable only.
  class Token {
   public:
    Token() = default;
    Token(ActivityCount& count, std::shared_ptr<const void> owner) : count_(&count), owner_(std::move(owner)) {}
    Token(Token&& other) noexcept
        : count_(std::exchange(other.count_, nullptr)), owner_(std::move(other.owner_)) {}
    Token& operator=(Token&& other) noexcept {
      if (this != &other) {
        release();
        count_ = std::exchange(other.count_, nullptr);
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { release(); }

   private:
    void release() {
      if (count_) count_->leave();
      count_ = nullptr;
      owner_.reset();
    }
    ActivityCount* count_ = nullptr;
    std::shared_ptr<const void> owner_;
  };

  ActivityCount() = default;
  ActivityCount(const ActivityCount&) = delete;
  ActivityCount& operator=(const ActivityCount&) = delete;

  // Counts one more piece of work. The token keeps owner (what holds this
  // count) alive, so that it may outlive everything else.
  Token enter(std::shared_ptr<const void> owner) {
    std::lock_guard lock(mutex_);
    ++count_;
    return Token(*this, std::move(owner));
  }
  // Counts one more unless limit pieces are under way already.
  std::optional<Token> tryEnter(size_t limit, std::shared_ptr<const void> owner) {
    std::lock_guard lock(mutex_);
    if (count_ >= limit) return std::nullopt;
    ++count_;
    return std::optional<Token>(std::in_place, *this, std::move(owner));
  }
  // Waits until nothing is under way, at most the timeout; whether it came.
  template <typename Rep, typename Period>
  bool waitForNone(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    return none_.wait_for(lock, timeout, [this] { return count_ == 0; });
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  void leave() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) none_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable none_;
  size_t count_ = 0;
};

// Runs an action on a thread of its own and returns at once: an idle
// thread of an earlier action when one waits, else a new, detached one, so
// no action ever waits for another. A thread whose action has ended waits
// up to kForkIdleLimit for the next one, then ends. A failure of the action
// prints "WARNING: " + label + " exception: " + its display text and goes
// no further. The label is used for nothing else. If no thread can be
// started, the std::system_error passes to the caller.
void fork_logged(Console& console, std::string label, std::function<void()> action);

// How long a thread of fork_logged waits for a next action: long enough to
// serve a stream of pages without a new thread per action.
inline constexpr std::chrono::seconds kForkIdleLimit{5};

// The threads of fork_logged that wait for an action now: a figure for
// leak checks (tests, the soak run).
long idleForkThreads();

// A queue of actions that run one at a time in queue order. The actions of
// push() are run by a worker, a fork_logged action (under the label),
// started when such an action is queued and none runs; it ends once it has
// found nothing to run for the idle limit, and the next push starts one
// again. Whether the worker takes the next action or ends is decided under
// the queue's lock, as is whether a push starts a worker, so an action
// queued while the worker ends is never left without one. A failure of an
// action is dropped: actions report their own outcome. A queue made
// without a console has no worker: its actions of push() stay queued.
//
// The actions of pushTurn() are run by the thread that needs them done
// (Turn::runBy), so handing them to the worker and back costs no thread
// hand-over: such a push wakes no thread. A thread that waits for its turn
// runs on its way every earlier action whose own reader is not waiting for
// it, within its own time limit (so it is never held past that limit by
// another's action), so an action nobody waits for never holds up those
// behind it; the worker, while it runs for actions of push() and once the
// queue is closed, runs them too. An action of pushTurn() that nobody waits
// for and nothing is queued behind runs when the queue closes.
class OnDemandWorker {
 public:
  using TimePoint = ClaimableAction::TimePoint;
  struct Item;
  struct State;

  // One action of pushTurn() in its place in the queue.
  class Turn {
   public:
    Turn(std::shared_ptr<State> state, std::shared_ptr<Item> item)
        : state_(std::move(state)), item_(std::move(item)) {}
    // Waits, at most until `until`, for the action to have run, running it
    // on this thread once its turn has come (and every earlier action whose
    // reader does not wait for it). Whether it has run.
    bool runBy(TimePoint until) const;
    bool done() const;
    // Runs fn once the action has run and the queue has gone on to what is
    // behind it: on the thread that ran the action, after it let go of the
    // queue (at once, on this thread, when that is so already). For work
    // that follows the action on a thread of its own, so that the thread
    // finds the queue free. One fn per action (a later one replaces it);
    // an action dropped unrun drops fn unrun.
    void whenDone(std::function<void()> fn) const;

   private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Item> item_;
  };

  OnDemandWorker() = default;
  OnDemandWorker(Console& console, std::string label, std::chrono::milliseconds idleLimit);
  OnDemandWorker(const OnDemandWorker&) = delete;
  OnDemandWorker& operator=(const OnDemandWorker&) = delete;
  // Closes the queue: the worker runs what is queued, then ends.
  ~OnDemandWorker() { close(); }

  // Queues the action and starts a worker when none runs. When no thread
  // can be started, every action queued for the worker is dropped unrun
  // (outside the lock) and the std::system_error passes to the caller.
  void push(std::function<void()> action);
  // Queues an action for its reader (see above) and wakes no thread. The
  // action is given the time by which the thread that runs it needs it
  // done: the time limit of the reader that runs it (its own, or one that
  // runs it on the way to its own turn), TimePoint::max() for the worker.
  std::shared_ptr<const Turn> pushTurn(std::function<void(TimePoint until)> action);
  // From now on the worker ends as soon as the queue is empty; a worker is
  // started for what is still queued.
  void close();
  // Whether a worker runs or waits for an action now.
  bool workerRunning() const;

  struct Item {
    std::function<void(TimePoint until)> action;
    bool forWorker = false;  // queued by push()
    int readers = 0;         // threads in Turn::runBy for it
    bool done = false;
    std::function<void()> afterDone;  // Turn::whenDone
  };
  struct State {
    Console* console = nullptr;
    std::string label;
    std::chrono::milliseconds idleLimit{0};
    mutable std::mutex mutex;
    std::condition_variable ready;     // the worker's
    std::condition_variable turnDone;  // the readers'
    std::deque<std::shared_ptr<Item>> items;
    bool running = false;  // a worker runs or waits
    bool busy = false;     // an action runs now
    bool closed = false;
  };

 private:
  static void serve(State& state) noexcept;
  static void startWorker(const std::shared_ptr<State>& state);

  // Shared with the worker, which keeps it while it runs.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// How a WriterThread runs a run of its queued actions together: for a
// database, in one transaction, so that a burst of rows costs one commit
// instead of one per row. This primary template batches nothing; a
// resource type opts in with a specialization beside its own class (the
// database's: Util/Database.h), which every user of the writer sees, since
// the writer needs the type complete. A specialization gives:
//   enabled = true; limit (most actions in one batch); rest (how long the
//   thread waits after a batch before it takes the next, so that a batch
//   gathers the actions of a whole burst, unless a caller waits for it);
//   joins(action) (whether the action may run inside a batch); begin,
//   commit (fail as the actions fail) and rollback (never fails) of a
//   batch; intact(resource) (whether the batch's earlier work still stands
//   after an action of it failed).
template <typename Resource>
struct WriterBatching {
  static constexpr bool enabled = false;
};

// One thread that owns a resource (an open file, a database) and runs the
// actions queued for it, one at a time in queue order. A failing action is
// reported through the failure handler (by default the fork_logged warning
// line with the writer's label) and the thread goes on with the next one.
//
// The thread takes everything queued at once. With WriterBatching, the
// joining actions first in line run as one batch, and the thread rests a
// moment after it (see WriterBatching); an action of a batch that fails for
// its own fault is reported and left out as if it had run alone, and the
// others of its batch still run, in order.
//
// With a Retry, a failure that passes (a full disk: Retry::passingCause
// names its cause) is not reported so: the action (or its whole batch,
// undone) stays first in line and is tried again after Retry::backoff,
// again and again, so no write is lost while the process lives and none
// overtakes another. While tries fail, the actions queued behind are held;
// when the droppable ones among them (Retry::droppableBytes) pass
// Retry::heldLimit bytes, the oldest of those are dropped first.
//
// The destructor stops the thread after the queued actions have run; when
// tries still fail Retry::stopTimeout after the destructor began, what is
// left is given up and reported as lost, so a stop never hangs on a file
// that cannot be written.
template <typename Resource>
class WriterThread {
 public:
  using Action = std::function<void(Resource&)>;
  using FailureHandler = std::function<void(const std::string& failureText)>;

  struct Retry {
    // Sleeps the backoff and reads the stop's time bound; needed when
    // passingCause is set.
    Clock* clock = nullptr;
    // Runs before each try (clears what passingCause reads).
    std::function<void(Resource&)> beforeTry;
    // After a failed try: the cause when the failure passes; nothing when it
    // is the action's own fault (reported and dropped as without a Retry).
    std::function<std::optional<std::string>(Resource&)> passingCause;
    // The bytes an action holds when it may be dropped; 0: never dropped.
    std::function<size_t(const Action&)> droppableBytes;
    size_t heldLimit = size_t{64} << 20;
    std::chrono::milliseconds backoff{1000};
    std::chrono::milliseconds stopTimeout{5000};
    // After every failed try, with its cause.
    std::function<void(const std::string& cause)> failing;
    // At the first success after failed tries.
    std::function<void()> resumed;
    // When held actions were dropped, with how many.
    std::function<void(size_t count)> dropped;
    // When the stop gave up, with how many actions were lost and why.
    std::function<void(size_t count, const std::string& cause)> lost;
  };

  WriterThread(Console& console, std::string label, std::unique_ptr<Resource> resource,
               FailureHandler onFailure = nullptr, std::optional<Retry> retry = std::nullopt)
      : console_(console),
        label_(std::move(label)),
        resource_(std::move(resource)),
        onFailure_(std::move(onFailure)),
        retry_(std::move(retry)) {
    thread_ = std::thread([this] { run(); });
  }

  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;

  ~WriterThread() {
    if (retry_ && retry_->clock != nullptr) {
      stopBy_ = retry_->clock->now() + std::chrono::duration_cast<std::chrono::microseconds>(retry_->stopTimeout);
      stopping_.store(true, std::memory_order_release);
    }
    queue_.close();
    hurry(true);
    if (thread_.joinable()) thread_.join();
  }

  void queue(Action action) {
    pending_.fetch_add(1);
    queue_.push(std::move(action));
  }

  // Queues an action and waits for its result; its failure is rethrown here
  // (and not reported by the thread).
  template <typename Fn>
  auto call(Fn&& fn) -> decltype(fn(std::declval<Resource&>())) {
    using R = decltype(fn(std::declval<Resource&>()));
    if constexpr (std::is_void_v<R>) {
      Slot<bool> slot;
      queue([slot, fn = std::forward<Fn>(fn)](Resource& r) mutable {
        typename Slot<bool>::Guard guard(slot);
        slot.fulfil([&] {
          fn(r);
          return true;
        });
      });
      hurry();
      slot.get();
    } else {
      Slot<R> slot;
      queue([slot, fn = std::forward<Fn>(fn)](Resource& r) mutable {
        typename Slot<R>::Guard guard(slot);
        slot.fulfil([&] { return fn(r); });
      });
      hurry();
      return slot.get();
    }
  }

  // Waits until every action queued so far has run, or the timeout passes.
  // Returns whether the queue drained.
  bool drain(std::chrono::milliseconds timeout) {
    hurry();
    std::unique_lock lock(idleMutex_);
    return idle_.wait_for(lock, timeout, [&] { return pending_.load() == 0; });
  }

  const std::string& label() const { return label_; }

 private:
  using Batching = WriterBatching<Resource>;

  struct Held {
    Action action;
    size_t bytes;  // 0: never dropped
  };

  // The outcome of one try of a step: done, failed for a passing cause, or
  // failed for its own fault; text is the cause or the failure's text.
  struct Try {
    enum class Result { Done, Passing, Fault } result = Result::Done;
    std::string text;
  };

  void run() {
    nameThisThread(label_);
    std::deque<Held> held;  // first in line, and those behind it while tries fail
    size_t heldBytes = 0;
    while (true) {
      if (held.empty()) {
        std::deque<Action> next = queue_.popAll();
        if (next.empty()) break;
        for (Action& action : next) hold(held, heldBytes, std::move(action));
      }
      bool batched = false;
      const std::optional<std::string> cause = runFront(held, heldBytes, batched);
      if (!cause) {
        if (batched && held.empty()) rest();
        continue;
      }
      failing_ = true;
      if (stopBoundPassed()) {
        giveUp(held, heldBytes, *cause);
        failing_ = false;
        continue;
      }
      announce(retry_->failing, *cause);
      retry_->clock->sleepFor(std::chrono::duration_cast<std::chrono::microseconds>(retry_->backoff));
      for (Action& queued : queue_.takeAll()) hold(held, heldBytes, std::move(queued));
      dropOldest(held, heldBytes);
    }
  }

  // Runs what is first in line: the joining actions there as one batch,
  // else the first action alone. What is done leaves the line; the result
  // is the passing cause when the rest of the front is to be tried again.
  std::optional<std::string> runFront(std::deque<Held>& held, size_t& heldBytes, bool& batched) {
    const size_t count = batchLength(held);
    batched = count > 0;
    if (batched) return attemptBatch(held, heldBytes, count);
    std::optional<std::string> cause = attempt(held.front().action);
    if (!cause) takeDone(held, heldBytes, 1);
    return cause;
  }

  // How many joining actions stand first in line (at most the limit).
  size_t batchLength(const std::deque<Held>& held) const {
    if constexpr (Batching::enabled) {
      size_t count = 0;
      while (count < held.size() && count < Batching::limit && Batching::joins(held[count].action)) ++count;
      return count;
    } else {
      return 0;
    }
  }

  // Runs the first count actions as one batch. An action that fails for
  // its own fault is reported and leaves the line, and the batch goes on
  // (or starts again without it when the failure undid the batch). A
  // passing failure undoes the whole batch, which stays first in line: its
  // cause is returned. A batch that cannot begin or commit for another
  // cause runs its actions one at a time instead.
  std::optional<std::string> attemptBatch(std::deque<Held>& held, size_t& heldBytes, size_t count) {
    if constexpr (Batching::enabled) {
      for (;;) {
        const Try begun = tryStep([](Resource& r) { Batching::begin(r); });
        if (begun.result == Try::Result::Passing) return begun.text;
        if (begun.result == Try::Result::Fault) return oneByOne(held, heldBytes, count);
        bool undone = false;
        for (size_t i = 0; i < count && !undone;) {
          const Try tried = tryStep(held[i].action);
          if (tried.result == Try::Result::Done) {
            ++i;
            continue;
          }
          if (tried.result == Try::Result::Passing) {
            Batching::rollback(*resource_);
            return tried.text;
          }
          report(tried.text);
          heldBytes -= held[i].bytes;
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
          --count;
          finished(1);
          undone = !Batching::intact(*resource_);
        }
        if (undone) {
          Batching::rollback(*resource_);
          continue;
        }
        const Try committed = tryStep([](Resource& r) { Batching::commit(r); });
        if (committed.result == Try::Result::Done) {
          takeDone(held, heldBytes, count);
          return std::nullopt;
        }
        Batching::rollback(*resource_);
        if (committed.result == Try::Result::Passing) return committed.text;
        return oneByOne(held, heldBytes, count);
      }
    } else {
      return oneByOne(held, heldBytes, count);
    }
  }

  // Runs the first count actions one at a time, each alone.
  std::optional<std::string> oneByOne(std::deque<Held>& held, size_t& heldBytes, size_t count) {
    for (; count > 0; --count) {
      if (std::optional<std::string> cause = attempt(held.front().action)) return cause;
      takeDone(held, heldBytes, 1);
    }
    return std::nullopt;
  }

  // Runs one try of the action: nothing when it is done (it ran, or it
  // failed and was reported); the cause when it failed and is to be tried
  // again.
  std::optional<std::string> attempt(Action& action) {
    const Try tried = tryStep(action);
    if (tried.result == Try::Result::Passing) return tried.text;
    if (tried.result == Try::Result::Fault) report(tried.text);
    return std::nullopt;
  }

  template <typename Step>
  Try tryStep(const Step& step) {
    try {
      if (retry_ && retry_->beforeTry) retry_->beforeTry(*resource_);
      step(*resource_);
      return {};
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      if (retry_ && retry_->passingCause) {
        try {
          if (std::optional<std::string> cause = retry_->passingCause(*resource_))
            return {Try::Result::Passing, std::move(*cause)};
        } catch (...) {
        }
      }
      return {Try::Result::Fault, failureText(failure)};
    }
  }

  // The writes are done: once they had failed, the recovery is announced
  // before anyone waiting for them (drain, call) hears of it.
  void takeDone(std::deque<Held>& held, size_t& heldBytes, size_t count) {
    if (failing_) announce(retry_->resumed);
    failing_ = false;
    for (size_t i = 0; i < count; ++i) {
      heldBytes -= held.front().bytes;
      held.pop_front();
    }
    finished(count);
  }

  // After a batch: waits Batching::rest unless a caller waits for the
  // writer (call, drain, the stop).
  void rest() {
    if constexpr (Batching::enabled) {
      std::unique_lock lock(restMutex_);
      restEnds_.wait_for(lock, Batching::rest, [this] { return hurry_ || stopped_; });
      hurry_ = false;
    }
  }

  // Ends the rest now or the next one; for the stop, every rest from now.
  void hurry(bool forGood = false) {
    if constexpr (Batching::enabled) {
      {
        std::lock_guard lock(restMutex_);
        hurry_ = true;
        stopped_ = stopped_ || forGood;
      }
      restEnds_.notify_one();
    }
  }

  void hold(std::deque<Held>& held, size_t& heldBytes, Action action) {
    const size_t bytes = retry_ && retry_->droppableBytes ? retry_->droppableBytes(action) : 0;
    heldBytes += bytes;
    held.push_back(Held{std::move(action), bytes});
  }

  void dropOldest(std::deque<Held>& held, size_t& heldBytes) {
    size_t dropped = 0;
    for (auto it = held.begin(); it != held.end() && heldBytes > retry_->heldLimit;) {
      if (it->bytes == 0) {
        ++it;
        continue;
      }
      heldBytes -= it->bytes;
      it = held.erase(it);
      ++dropped;
    }
    if (dropped == 0) return;
    finished(dropped);
    announce(retry_->dropped, dropped);
  }

  bool stopBoundPassed() const {
    return stopping_.load(std::memory_order_acquire) && retry_->clock->now() >= stopBy_;
  }

  // The stop gives up: whatever is held or still queued is lost.
  void giveUp(std::deque<Held>& held, size_t& heldBytes, const std::string& cause) {
    for (Action& queued : queue_.takeAll()) hold(held, heldBytes, std::move(queued));
    const size_t count = held.size();
    held.clear();
    heldBytes = 0;
    finished(count);
    announce(retry_->lost, count, cause);
  }

  void finished(size_t count) {
    if (pending_.fetch_sub(static_cast<long>(count)) == static_cast<long>(count)) {
      std::lock_guard lock(idleMutex_);
      idle_.notify_all();
    }
  }

  // Runs a report of the Retry when it has one; a report never stops the
  // thread.
  template <typename Report, typename... Args>
  void announce(const Report& report, const Args&... args) {
    if (!report) return;
    try {
      report(args...);
    } catch (...) {
    }
  }

  void report(const std::string& text) {
    try {
      if (onFailure_) onFailure_(text);
      else console_.printLine("WARNING: " + label_ + " exception: " + text);
    } catch (...) {
    }
  }

  Console& console_;
  std::string label_;
  std::unique_ptr<Resource> resource_;
  FailureHandler onFailure_;
  const std::optional<Retry> retry_;
  BlockingQueue<Action> queue_;
  std::atomic<long> pending_{0};
  std::atomic<bool> stopping_{false};
  Timestamp stopBy_{};  // written before stopping_ is set
  bool failing_ = false;  // the last try failed for a passing cause (writer thread only)
  std::mutex idleMutex_;
  std::condition_variable idle_;
  std::mutex restMutex_;
  std::condition_variable restEnds_;
  bool hurry_ = false;    // under restMutex_
  bool stopped_ = false;  // under restMutex_
  std::thread thread_;
};

}  // namespace tarnwick
