// Two compression passes started at once (two logins in quick succession)
// never work at the same time.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "AscensionLog/Compress.h"
#include "AscensionLog/LogFixtures.h"
#include "Util/TempDir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// A flag one thread raises and another waits for, with a generous bound.
class Flag {
 public:
  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

TEST(CompressConcurrency, ASecondPassWaitsForTheFirst) {
  testing::TempDir tmp;
  const std::string logDir = tmp.path() + "logs/raw/";
  fs::create_directories(logDir);
  const std::string data = testing::noiseBytes(50000, 5);
  for (int n = 1; n <= 3; ++n) testing::putFile(logDir + "X-" + std::to_string(n) + ".ascension-log.sqlite3", data);
  MapSettings settings{{{"TARNWICK_DIRECTORY", tmp.path()}}};
  ManualClock clockA(makeUtcTimestamp(2012, 3, 4, 5, 6, 7)), clockB(makeUtcTimestamp(2012, 3, 4, 5, 6, 7));
  CapturingConsole consoleA, consoleB;
  Flag firstInside, secondWaiting;

  // The first pass stops in the middle of its first log, holding the pass
  // lock, until the second pass is about to take the lock.
  std::thread first([&] {
    EXPECT_NO_THROW(compressOldLogsWith(CompressDeps{consoleA, clockA, settings,
                                                     [&](CompressPoint point, const std::string&) {
                                                       if (point != CompressPoint::PartWritten) return;
                                                       firstInside.raise();
                                                       secondWaiting.wait();
                                                     }},
                                        "X", 4));
  });
  if (!firstInside.wait()) {
    secondWaiting.raise();
    first.join();
    FAIL() << "the first pass never reached its first log";
  }
  std::thread second([&] {
    EXPECT_NO_THROW(compressOldLogsWith(CompressDeps{consoleB, clockB, settings,
                                                     [&](CompressPoint point, const std::string&) {
                                                       if (point == CompressPoint::PassLockWanted)
                                                         secondWaiting.raise();
                                                     }},
                                        "X", 4));
  });
  first.join();
  second.join();

  EXPECT_EQ(consoleA.lines().size(), 15u);  // five lines for each of the three logs
  EXPECT_TRUE(consoleB.lines().empty());  // nothing left to do once it ran
  for (int n = 1; n <= 3; ++n) {
    const std::string plain = logDir + "X-" + std::to_string(n) + ".ascension-log.sqlite3";
    EXPECT_FALSE(fs::exists(plain));
    EXPECT_EQ(testing::bunzip2Of(testing::readFile(plain + ".bz2")), data);
  }
}

}  // namespace
}  // namespace tarnwick
