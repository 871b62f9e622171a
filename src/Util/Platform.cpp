#include "Util/Platform.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace tarnwick {

void nameThisThread(std::string_view label) noexcept {
  // The thread of fork_logged is named again for each action it runs:
  // only a name that differs costs a system call.
  thread_local std::string current;
  const std::string_view name = label.substr(0, kThreadNameBytes);
  if (name == current) return;
  try {
    std::string next(name);
    if (::pthread_setname_np(::pthread_self(), next.c_str()) == 0) current = std::move(next);
  } catch (...) {
  }
}

std::string executableDirectory() {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot find the executable");
  if (static_cast<size_t>(n) >= buffer.size())
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "cannot find the executable");
  buffer.resize(static_cast<size_t>(n));
  const size_t slash = buffer.rfind('/');
  return slash == 0 ? "/" : buffer.substr(0, slash);
}

void keepFreedHeapMemory() {
  // glibc hands the free top of a heap back to the system once it passes
  // the trim threshold (128 KB by default); for a thread's heap that is a
  // madvise whose TLB flush interrupts every processor the process ran on,
  // and a page's buffers (tens of KB each) crossed it on nearly every page.
  ::mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

namespace {

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
  return set;
}

// Ends the process as the signal's default action would.
[[noreturn]] void endBySignal(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);
}

}  // namespace

struct StopSignals::State {
  std::mutex mutex;
  std::function<void()> stop;
  int received = 0;
};

StopSignals::StopSignals() : state_(std::make_shared<State>()) {
  const sigset_t set = stopSignalSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([state = state_, set]() noexcept {
    nameThisThread("tws:signals");
    for (;;) {
      int signal = 0;
      if (::sigwait(&set, &signal) != 0) continue;
      std::function<void()> stop;
      {
        std::lock_guard lock(state->mutex);
        if (++state->received == 1) stop = state->stop;
      }
      if (!stop) endBySignal(signal);
      try {
        stop();
      } catch (...) {
        endBySignal(signal);
      }
    }
  }).detach();
}

void StopSignals::setStopAction(std::function<void()> action) {
  std::lock_guard lock(state_->mutex);
  state_->stop = std::move(action);
}

int runPlatformMain(const std::function<int(unsigned playerUmask)>& action) {
  ::signal(SIGPIPE, SIG_IGN);
  // Everything the process creates (its own files, SQLite's side files,
  // files the scripts write) is the player's alone, whatever the umask.
  const unsigned playerUmask = ::umask(kPrivateUmask);
  keepFreedHeapMemory();
  raiseDescriptorLimit();
  const std::string resources =
      (std::filesystem::path(executableDirectory()) / "../Resources").lexically_normal().string();
  if (::chdir(resources.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot change to " + resources);
  return action(playerUmask);
}

namespace {

// The file the opener names: the name itself when it holds a "/", else the
// first executable file of that name in the folders of PATH, as
// posix_spawnp finds it. Looked up before the fork, so that the child
// calls nothing that could allocate.
std::string openerFile(const std::string& opener) {
  if (opener.find('/') != std::string::npos) return opener;
  const char* pathVariable = std::getenv("PATH");
  std::string_view folders = pathVariable != nullptr ? pathVariable : "/bin:/usr/bin";
  for (;;) {
    const size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    const std::string file = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + opener;
    struct stat status {};
    if (::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(file.c_str(), X_OK) == 0)
      return file;
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  throw std::system_error(ENOENT, std::generic_category(), "cannot start " + opener);
}

// The child's side of startWithUmask: only calls that are safe in the copy
// of a threaded process. An exec that fails writes its error to errorFd.
[[noreturn]] void execWithUmask(const std::string& file, std::vector<char*>& argv, unsigned umask,
                                const sigset_t& signals, int errorFd) noexcept {
  ::umask(static_cast<mode_t>(umask));
  ::pthread_sigmask(SIG_SETMASK, &signals, nullptr);
  ::execve(file.c_str(), argv.data(), environ);
  const int error = errno;
  [[maybe_unused]] const ssize_t sent = ::write(errorFd, &error, sizeof error);
  ::_exit(127);
}

// The error the child's exec sent, or 0 when the exec closed the pipe.
int execErrorFrom(int readFd) {
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(readFd, &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

// Runs the file in a child process with the umask and no signal blocked;
// returns its pid once the exec has succeeded. posix_spawn cannot set a
// umask, so this forks, and an exec that fails sends its error back
// through a pipe that a successful one closes.
pid_t startWithUmask(const std::string& file, std::vector<char*>& argv, unsigned umask, const std::string& opener) {
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot start " + opener);
  sigset_t none;
  sigemptyset(&none);
  const pid_t pid = ::fork();
  if (pid == 0) execWithUmask(file, argv, umask, none, errorPipe[1]);
  const int forkError = errno;
  ::close(errorPipe[1]);
  const int execError = pid > 0 ? execErrorFrom(errorPipe[0]) : 0;
  ::close(errorPipe[0]);
  if (pid < 0) throw std::system_error(forkError, std::generic_category(), "cannot start " + opener);
  if (execError != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw std::system_error(execError, std::generic_category(), "cannot start " + opener);
  }
  return pid;
}

}  // namespace

void launchBrowser(const std::string& url, unsigned umask, const std::string& opener) {
  const std::string file = openerFile(opener);
  std::string program = opener;
  std::string argument = url;
  std::vector<char*> argv{program.data(), argument.data(), nullptr};
  const pid_t pid = startWithUmask(file, argv, umask, opener);
  // Reap the child when it ends so it does not linger as a zombie.
  std::thread([pid]() noexcept {
    nameThisThread("tws:reapopener");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace tarnwick
