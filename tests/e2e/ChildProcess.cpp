#include "e2e/ChildProcess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "Brelm/HttpLowlevel/TcpConn.h"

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

std::vector<std::string> environmentWithout(const std::vector<std::string>& prefixes,
                                            const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    bool dropped = false;
    for (const std::string& prefix : prefixes) dropped = dropped || text.starts_with(prefix);
    if (!dropped) out.push_back(text);
  }
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           int outputFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
  std::vector<std::string> args = argv, env = environment;
  std::vector<char*> argp = pointers(args), envp = pointers(env);
  const int error = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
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

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

int freeLoopbackPort() {
  Socket socket = newTCPSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot find a free port");
  return ntohs(address.sin_port);
}

}  // namespace tarnwick::testing
