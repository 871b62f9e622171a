// Where the proxy's time and wake-ups go: the context switches of its
// threads (from /proc/<pid>/task/*) and the stages of its timing log.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace tarnwick::bench {

// One thread's name and its context switches so far.
struct ThreadSwitches {
  std::string name;
  long voluntary = 0;
  long involuntary = 0;
};

// Every thread of the process now, by thread id.
using SwitchSnapshot = std::map<pid_t, ThreadSwitches>;
SwitchSnapshot switchSnapshot(pid_t pid);

// Context switches of all threads per page, voluntary and involuntary.
struct SwitchesPerPage {
  double voluntary = 0;
  double involuntary = 0;
};

// Prints the context switches per page between the two snapshots, in all
// and per thread name (the busiest first), and returns those in all. A
// thread that ended between them is missing from the sums; how many did is
// printed.
SwitchesPerPage printSwitchesPerPage(const SwitchSnapshot& before, const SwitchSnapshot& after, long pages);

// Prints the median, p90 and count of each timed action of the timing log
// (entry line to exit line of the same label), then the medians of the
// gaps between one line and the next that hold no timed action of the page
// (line label to line label), the largest first.
void printTimingLogStages(const std::string& timingLogPath);

}  // namespace tarnwick::bench
