#include "Util/Sync.h"

#include "Brelm/UtilTypes.h"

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
// one waits (handed over through `pending`), else to a new thread. idle_
// counts the waiting threads that no action has been handed to yet, so
// `pending` never holds more actions than there are threads to take them.
class ForkThreads {
 public:
  void fork(ForkedAction forked) {
    {
      std::lock_guard lock(mutex_);
      if (idle_ > 0) {
        --idle_;
        pending_.push_back(std::move(forked));
        wake_.notify_one();
        return;
      }
    }
    std::thread([this, first = std::move(forked)]() mutable noexcept { serve(std::move(first)); }).detach();
  }

  long idle() const {
    std::lock_guard lock(mutex_);
    return idle_;
  }

 private:
  void serve(ForkedAction first) noexcept {
    runReporting(first);
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      if (!wake_.wait_for(lock, kForkIdleLimit, [this] { return !pending_.empty(); })) {
        // Nothing was handed over (pending is empty), so this thread is
        // still counted idle: uncount it and end.
        --idle_;
        return;
      }
      ForkedAction next = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      runReporting(next);
      lock.lock();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<ForkedAction> pending_;
  long idle_ = 0;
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

long idleForkThreads() { return forkThreads().idle(); }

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
