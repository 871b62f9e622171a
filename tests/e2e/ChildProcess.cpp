/*
 * Runs a program as a child and ties its life to one object. The constructor spawns it and opens a
 * pidfd, waitForExit polls that descriptor and reaps the child, and stop and the destructor send a
 * signal and then go through waitForExit. The stored wait status is the shared state: while it is
 * empty the child is unreaped.
 */
#include "e2e/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/Spawn.h"

namespace tarnwick::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, int outputFd) {
  pid_ = spawnChild(argv, nullptr, ChildOutput::descriptor(outputFd), ChildOutput::descriptor(outputFd));
  pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  // A constructor that throws runs no destructor, so the child is killed and reaped here.
  if (pidFd_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("pidfd_open failed for " + argv[0]);
  }
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    waitForExit(std::chrono::milliseconds(-1));
  }
  close(pidFd_);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds bound) {
  if (status_) return status_;
  // The pidfd becomes readable when the child ends; a negative bound waits
  // for ever (only after SIGKILL).
  pollfd waiter{pidFd_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&waiter, 1, static_cast<int>(bound.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  return status_;
}

int ChildProcess::stop(int signal, std::chrono::milliseconds bound) {
  if (!status_) kill(pid_, signal);
  if (std::optional<int> status = waitForExit(bound)) return *status;
  kill(pid_, SIGKILL);
  return *waitForExit(std::chrono::milliseconds(-1));
}

}  // namespace tarnwick::testing
