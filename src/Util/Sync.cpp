#include "Util/Sync.h"

#include <algorithm>
#include <vector>

#include "Util/Platform.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

// One forked action with what its failure report needs.
struct ForkedAction {
  Console* console;
  std::string label;
  std::function<void()> action;
};

void runReporting(ForkedAction& forked) noexcept {
  try {
    forked.action();
  } catch (...) {
    try {
      if (forked.console != nullptr)
        forked.console->printLine("WARNING: " + forked.label + " exception: " +
                                failureText(std::current_exception()));
    } catch (...) {
    }
  }
  // The action's captures go before the thread waits for the next one.
  forked.action = nullptr;
}

// The threads of fork_logged. A new action goes to a waiting thread when
// one waits, else to a new thread. The thread that went idle last gets it
// (a stack, not a queue): its stack and data are the likeliest still to sit
// in a processor's cache, and the threads idle longest are the ones that
// reach kForkIdleLimit and end. Each waiting thread has a wake-up of its
// own, so a hand-over wakes exactly the thread it is for.
class ForkThreads {
 public:
  void fork(ForkedAction forked) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        waiter = std::move(idle_.back());
        idle_.pop_back();
        waiter->next = std::move(forked);
      }
    }
    if (waiter) {
      // After letting go of the lock, so the woken thread does not at once
      // wait for it again; the waiter, shared, outlives its thread if need be.
      waiter->wake.notify_one();
      return;
    }
    std::thread([this, first = std::move(forked)]() mutable noexcept { serve(std::move(first)); }).detach();
  }

  long idle() const {
    std::lock_guard lock(mutex_);
    return static_cast<long>(idle_.size());
  }

 private:
  struct Waiter {
    std::condition_variable wake;
    std::optional<ForkedAction> next;
  };

  // A thread of its own is named after the action it runs; a reader that
  // claims an action (ClaimableAction) keeps its own name.
  static void runNamed(ForkedAction& forked) noexcept {
    nameThisThread(forked.label);
    runReporting(forked);
  }

  void serve(ForkedAction first) noexcept {
    runNamed(first);
    const auto self = std::make_shared<Waiter>();
    std::unique_lock lock(mutex_);
    for (;;) {
      idle_.push_back(self);
      if (!self->wake.wait_for(lock, kForkIdleLimit, [&] { return self->next.has_value(); })) {
        // Nothing was handed over, so this thread is still on the idle
        // stack: take it off and end.
        idle_.erase(std::find(idle_.begin(), idle_.end(), self));
        return;
      }
      ForkedAction next = std::move(*self->next);
      self->next.reset();
      lock.unlock();
      runNamed(next);
      lock.lock();
    }
  }

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Waiter>> idle_;
};

// Lives as long as the process: detached threads may still wait on it when
// static destructors run.
ForkThreads& forkThreads() {
  static ForkThreads* const threads = new ForkThreads;
  return *threads;
}

}  // namespace

void fork_logged(Console& console, std::string label, std::function<void()> action) {
  forkThreads().fork(ForkedAction{&console, std::move(label), std::move(action)});
}

TurnOrder::Turn TurnOrder::take() {
  std::lock_guard lock(line_->mutex);
  return Turn(line_, line_->next++);
}

void TurnOrder::Turn::run(std::function<void()> step) {
  if (!line_) return;
  const std::shared_ptr<Line> line = std::move(line_);
  // An empty step would read as given up; the turn still counts.
  line->hand(number_, step ? std::move(step) : [] {});
}

void TurnOrder::Turn::giveUp() noexcept {
  if (!line_) return;
  const std::shared_ptr<Line> line = std::move(line_);
  line->hand(number_, nullptr);
}

void TurnOrder::Line::hand(uint64_t number, std::function<void()> step) noexcept {
  std::unique_lock lock(mutex);
  held.emplace(number, std::move(step));
  if (running) return;  // that thread runs this step when its turn comes
  running = true;
  for (auto found = held.find(front); found != held.end(); found = held.find(front)) {
    std::function<void()> ready = std::move(found->second);
    held.erase(found);
    ++front;
    lock.unlock();
    try {
      if (ready) ready();
    } catch (...) {
    }
    ready = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
  running = false;
}

long idleForkThreads() { return forkThreads().idle(); }

namespace {

using Item = OnDemandWorker::Item;
using QueueState = OnDemandWorker::State;

// The front action may run now: nothing runs, and its own reader is not
// waiting for it (that thread runs it) unless `self` is that action.
bool frontRunnable(const QueueState& s, const Item* self) {
  if (s.busy || s.items.empty()) return false;
  const Item& front = *s.items.front();
  return &front == self || front.readers == 0;
}

// Runs the front action with the lock let go; `lock` is held again after.
void runFront(QueueState& s, std::unique_lock<std::mutex>& lock, OnDemandWorker::TimePoint until) {
  const std::shared_ptr<Item> item = std::move(s.items.front());
  s.items.pop_front();
  s.busy = true;
  std::function<void(OnDemandWorker::TimePoint)> action = std::move(item->action);
  lock.unlock();
  try {
    action(until);
  } catch (...) {
  }
  action = nullptr;  // its captures go before the lock is taken again
  lock.lock();
  s.busy = false;
  item->done = true;
  std::function<void()> after = std::move(item->afterDone);
  // Whoever comes next: a reader waiting for its turn, or the worker.
  const bool workerNext = s.running && (frontRunnable(s, nullptr) || (s.closed && s.items.empty()));
  lock.unlock();
  s.turnDone.notify_all();
  if (workerNext) s.ready.notify_one();
  if (after) {
    try {
      after();
    } catch (...) {
    }
    after = nullptr;  // its captures go before the lock is taken again
  }
  lock.lock();
}

}  // namespace

OnDemandWorker::OnDemandWorker(Console& console, std::string label, std::chrono::milliseconds idleLimit) {
  state_->console = &console;
  state_->label = std::move(label);
  state_->idleLimit = idleLimit;
}

void OnDemandWorker::startWorker(const std::shared_ptr<State>& state) {
  State& s = *state;
  try {
    fork_logged(*s.console, s.label, [state] { serve(*state); });
  } catch (...) {
    std::deque<std::shared_ptr<Item>> dropped;
    {
      std::lock_guard lock(s.mutex);
      s.running = false;
      for (auto& item : s.items)
        if (!item->forWorker) dropped.push_back(item);
      dropped.swap(s.items);
    }
    throw;
  }
}

void OnDemandWorker::push(std::function<void()> action) {
  State& s = *state_;
  bool start = false;
  {
    std::lock_guard lock(s.mutex);
    auto item = std::make_shared<Item>();
    item->action = [action = std::move(action)](TimePoint) { action(); };
    item->forWorker = true;
    s.items.push_back(std::move(item));
    start = !s.running && s.console != nullptr;
    if (start) s.running = true;
  }
  if (!start) {
    s.ready.notify_one();
    return;
  }
  startWorker(state_);
}

std::shared_ptr<const OnDemandWorker::Turn> OnDemandWorker::pushTurn(std::function<void(TimePoint until)> action) {
  auto item = std::make_shared<Item>();
  item->action = std::move(action);
  {
    std::lock_guard lock(state_->mutex);
    state_->items.push_back(item);
  }
  return std::make_shared<const Turn>(state_, std::move(item));
}

bool OnDemandWorker::Turn::runBy(TimePoint until) const {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  ++item_->readers;
  while (!item_->done) {
    if (frontRunnable(s, item_.get())) {
      runFront(s, lock, until);
      continue;
    }
    if (until != TimePoint::max() && std::chrono::steady_clock::now() >= until) break;
    if (until == TimePoint::max())
      s.turnDone.wait(lock);
    else
      s.turnDone.wait_until(lock, until);
  }
  --item_->readers;
  const bool done = item_->done;
  // A reader that gives up may leave the front to others.
  const bool handOn = !done && item_->readers == 0 && frontRunnable(s, nullptr);
  const bool workerNext = handOn && s.running;
  lock.unlock();
  if (handOn) s.turnDone.notify_all();
  if (workerNext) s.ready.notify_one();
  return done;
}

bool OnDemandWorker::Turn::done() const {
  std::lock_guard lock(state_->mutex);
  return item_->done;
}

void OnDemandWorker::Turn::whenDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!item_->done) {
      item_->afterDone = std::move(fn);
      return;
    }
  }
  fn();
}

void OnDemandWorker::close() {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    start = !state_->running && !state_->items.empty() && state_->console != nullptr;
    if (start) state_->running = true;
  }
  state_->ready.notify_all();
  if (start) {
    try {
      startWorker(state_);
    } catch (...) {
      // No thread: what is queued waits for its readers.
    }
  }
}

bool OnDemandWorker::workerRunning() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

void OnDemandWorker::serve(State& s) noexcept {
  std::unique_lock lock(s.mutex);
  const auto wanted = [&] { return frontRunnable(s, nullptr) || (s.closed && s.items.empty()); };
  for (;;) {
    // Once closed, the worker waits without limit for a reader that runs
    // the front; that reader wakes it when done.
    const bool woken = s.closed ? (s.ready.wait(lock, wanted), true) : s.ready.wait_for(lock, s.idleLimit, wanted);
    if (woken && frontRunnable(s, nullptr)) {
      runFront(s, lock, TimePoint::max());
      continue;
    }
    // Nothing to run: end when idle for the limit, or closed and empty; a
    // closed queue whose front a reader runs is waited for.
    if (!s.closed || s.items.empty()) {
      s.running = false;
      return;
    }
  }
}

bool ClaimableAction::claimAndRunBy(TimePoint until) noexcept {
  if (claimed_.load()) return false;
  if (!ready_) return claimAndRun();
  {
    std::lock_guard lock(readersMutex_);
    ++readersWaiting_;
  }
  bool ran = false;
  try {
    if (ready_(until)) ran = claimAndRun();
  } catch (...) {
    // Readiness unknown: the action's own thread runs it.
  }
  {
    std::lock_guard lock(readersMutex_);
    --readersWaiting_;
  }
  readersGone_.notify_all();
  return ran;
}

void ClaimableAction::runWhenReady() noexcept {
  if (ready_) {
    try {
      ready_(TimePoint::max());
    } catch (...) {
    }
    std::unique_lock lock(readersMutex_);
    readersGone_.wait(lock, [this] { return readersWaiting_ == 0; });
  }
  claimAndRun();
}

void ClaimableAction::forkUnlessClaimed(const std::shared_ptr<ClaimableAction>& action, const Fork& fork,
                                        bool readersWillNot) noexcept {
  if (action->claimed_.load()) return;
  if (!readersWillNot) {
    std::lock_guard lock(action->readersMutex_);
    if (action->readersWaiting_ > 0) return;
  }
  try {
    fork(action->console_, action->label_, [action] { action->claimAndRun(); });
  } catch (...) {
  }
}

bool ClaimableAction::claimAndRun() noexcept {
  if (claimed_.exchange(true)) return false;
  ForkedAction forked{&console_, label_, std::move(action_)};
  action_ = nullptr;
  runReporting(forked);
  return true;
}

}  // namespace tarnwick
