// Counting the threads of this process that are at work, for tests that
// check threads go back to waiting or end once their work is done.
#pragma once

#include <filesystem>

#include "Util/Sync.h"

namespace tarnwick::testing {

// The threads of the process that run something now: fork_logged keeps
// idle threads waiting for a while on purpose, so they do not count.
inline long busyThreads() {
  long threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)task;
    ++threads;
  }
  return threads - idleForkThreads();
}

}  // namespace tarnwick::testing
