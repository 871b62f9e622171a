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
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Waiter* waiter = idle_.back();
        idle_.pop_back();
        waiter->next = std::move(forked);
        // Under the lock: the waiter cannot leave (and take its wake-up
        // with it) before it has seen the action.
        waiter->wake.notify_one();
        return;
      }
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
    Waiter self;
    std::unique_lock lock(mutex_);
    for (;;) {
      idle_.push_back(&self);
      if (!self.wake.wait_for(lock, kForkIdleLimit, [&] { return self.next.has_value(); })) {
        // Nothing was handed over, so this thread is still on the idle
        // stack: take it off and end.
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        return;
      }
      ForkedAction next = std::move(*self.next);
      self.next.reset();
      lock.unlock();
      runNamed(next);
      lock.lock();
    }
  }

  mutable std::mutex mutex_;
  std::vector<Waiter*> idle_;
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

OnDemandWorker::OnDemandWorker(Console& console, std::string label, std::chrono::milliseconds idleLimit) {
  state_->console = &console;
  state_->label = std::move(label);
  state_->idleLimit = idleLimit;
}

void OnDemandWorker::push(std::function<void()> action) {
  State& s = *state_;
  bool start = false;
  {
    std::lock_guard lock(s.mutex);
    s.actions.push_back(std::move(action));
    start = !s.running && s.console != nullptr;
    if (start) s.running = true;
  }
  if (!start) {
    s.ready.notify_one();
    return;
  }
  try {
    fork_logged(*s.console, s.label, [state = state_] { serve(*state); });
  } catch (...) {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(s.mutex);
      s.running = false;
      dropped.swap(s.actions);
    }
    throw;
  }
}

void OnDemandWorker::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->ready.notify_all();
}

bool OnDemandWorker::workerRunning() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

void OnDemandWorker::serve(State& s) noexcept {
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.ready.wait_for(lock, s.idleLimit, [&] { return !s.actions.empty() || s.closed; });
    if (s.actions.empty()) {
      s.running = false;
      return;
    }
    std::function<void()> action = std::move(s.actions.front());
    s.actions.pop_front();
    lock.unlock();
    try {
      action();
    } catch (...) {
    }
    // Its captures go before the lock is taken again.
    action = nullptr;
    lock.lock();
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

bool ClaimableAction::claimAndRun() noexcept {
  if (claimed_.exchange(true)) return false;
  ForkedAction forked{&console_, label_, std::move(action_)};
  action_ = nullptr;
  runReporting(forked);
  return true;
}

}  // namespace tarnwick
