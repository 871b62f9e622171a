#include "Platform.h"

#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace tarnwick {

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

int runPlatformMain(const std::function<int()>& action) {
  ::signal(SIGPIPE, SIG_IGN);
  // Everything the process creates (its own files, SQLite's side files,
  // files the scripts write) is the player's alone, whatever the umask.
  ::umask(kPrivateUmask);
  keepFreedHeapMemory();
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
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + opener);
  // Reap the child when it ends so it does not linger as a zombie.
  std::thread([pid]() noexcept {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace tarnwick
