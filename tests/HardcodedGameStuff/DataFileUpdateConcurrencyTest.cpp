// Update runs in one process: a run that starts while another is running
// does nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "HardcodedGameStuff/DataFiles.h"
#include "Util/TempDir.h"

namespace tarnwick {
namespace {

// A clock whose first reading waits until it is released, holding the run
// that reads it inside its update.
class HeldClock final : public Clock {
 public:
  Timestamp now() override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return makeUtcTimestamp(2012, 3, 4, 5, 6, 7);
  }
  LocalTime toLocal(Timestamp) const override { return {}; }
  void sleepFor(std::chrono::microseconds) override {}

  bool waitEntered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

TEST(DataFileUpdateConcurrency, ARunStartedDuringAnotherStartsNoUpdate) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp.path() + "cache/data");
  CapturingConsole console;
  std::atomic<int> downloads{0};
  DataFileUpdateGate gate;
  const auto deps = [&](Clock& clock) {
    return DataFileUpdateDeps{console, clock, tmp.path(), [&] {
                                ++downloads;
                                return DataFilesNotUpdated{};
                              },
                              [] {}};
  };

  HeldClock held;
  std::thread first([&] { runDataFileUpdateIfDue(deps(held), gate); });
  ASSERT_TRUE(held.waitEntered());
  // No stamps yet: only the running update keeps this one from starting.
  ManualClock free(makeUtcTimestamp(2012, 3, 4, 5, 6, 7));
  runDataFileUpdateIfDue(deps(free), gate);
  EXPECT_EQ(downloads, 0);
  EXPECT_TRUE(console.lines().empty());
  held.release();
  first.join();
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(console.lines().front(), "INFO: Updating data files...");
}

}  // namespace
}  // namespace tarnwick
