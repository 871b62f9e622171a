// A helper program of an end-to-end test (the browser driver): started with posix_spawn (no
// shell), watched through a pidfd so that its end is an event to wait on,
// and ended by its own pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

class ChildProcess {
 public:
  // Starts argv[0] (an absolute path) with the test's environment, standard
  // input from /dev/null and standard output and error on outputFd (which
  // the child gets a copy of; the caller keeps and closes its own). Throws
  // std::runtime_error when the program cannot be started.
  ChildProcess(const std::vector<std::string>& argv, int outputFd);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the child (SIGKILL, by its pid) when it still runs, and reaps it.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Waits at most `bound` for the child to end. Its wait status once it has
  // ended (also on later calls), nothing while it still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds bound);
  // Sends the signal to the child by its pid while it runs, then waits at
  // most `bound` for it to end; past that it is killed.
  int stop(int signal, std::chrono::milliseconds bound);

 private:
  pid_t pid_ = -1;
  int pidFd_ = -1;
  std::optional<int> status_;
};

}  // namespace tarnwick::testing
