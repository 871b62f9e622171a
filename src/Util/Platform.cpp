#include "Util/Platform.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <cstdlib>
#include <mutex>
#include <string>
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

int runPlatformMain(const std::function<int()>& action) {
  ::signal(SIGPIPE, SIG_IGN);
  // Everything the process creates (its own files, SQLite's side files,
  // files the scripts write) is the player's alone, whatever the umask.
  ::umask(kPrivateUmask);
  keepFreedHeapMemory();
  raiseDescriptorLimit();
  const std::string resources =
      (std::filesystem::path(executableDirectory()) / "../Resources").lexically_normal().string();
  if (::chdir(resources.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot change to " + resources);
  return action();
}

void launchBrowser(const std::string& url, const std::string& opener) {
  std::string program = opener;
  std::string argument = url;
  std::vector<char*> argv{program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  // The opener starts with no signal blocked, whatever this thread blocks.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + opener);
  // Reap the child when it ends so it does not linger as a zombie.
  std::thread([pid]() noexcept {
    nameThisThread("tws:reapopener");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace tarnwick
