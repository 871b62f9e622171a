#include "e2e/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace tarnwick::testing {

namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, int outputFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
  std::vector<std::string> args = argv;
  std::vector<char*> argp = pointers(args);
  const int error = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
  pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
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
