// What differs by operating system (this is the Linux build): the process
// wrapper, the executable's directory and opening the user's browser.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick {

// How many bytes of a thread's name the system keeps (Linux: 16 with the
// terminating zero).
inline constexpr size_t kThreadNameBytes = 15;

// Names the calling thread after the action it runs (its first
// kThreadNameBytes bytes), so that a profile and /proc/<pid>/task/*/comm
// tell the threads apart. A failure leaves the name as it was.
void nameThisThread(std::string_view label) noexcept;

// Placed in user agents as " (" + platformName + ")".
inline constexpr std::string_view platformName = "linux";

// The directory holding the running executable (from /proc/self/exe).
// Fails with std::system_error.
std::string executableDirectory();

// How much free memory at the top of a heap the process keeps rather than
// hands back to the system: a few pages' buffers.
inline constexpr int kHeapTrimThreshold = 256 << 10;

// Sets the allocator's trim threshold above: freed page buffers are kept
// for the next page instead of being handed back and fetched again.
void keepFreedHeapMemory();

// The umask of the whole process: files 0600, directories 0700.
inline constexpr unsigned kPrivateUmask = 077;

// Raises the soft limit of open descriptors to the hard limit, so that
// many browser connections do not run the process out of descriptors.
// A failure leaves the limit as it was.
void raiseDescriptorLimit();

// Ignores SIGPIPE (a write to a closed connection fails instead of ending
// the process), sets the umask kPrivateUmask (so the files the process and
// the scripts make are private), sets the heap trim threshold
// (keepFreedHeapMemory), raises the descriptor limit
// (raiseDescriptorLimit), makes
// <executable dir>/../Resources the working directory
// and runs the action with the umask the process had before (the
// player's, for the programs started on the player's behalf: the browser),
// returning its result. Catches nothing.
int runPlatformMain(const std::function<int(unsigned playerUmask)>& action);

// The stop signals SIGINT, SIGTERM and SIGHUP, taken by a thread of their
// own instead of ending the process: the first runs the stop action (on
// that thread), a second ends the process at once, as the signal's default
// action does. Without a stop action the first one ends the process too.
class StopSignals {
 public:
  // Blocks the three signals in the calling thread, so that every thread
  // started after it inherits the block, and starts the signal thread. Made
  // first in main, before any other thread exists.
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // What the first signal runs; it must not wait. Replaces the earlier one.
  void setStopAction(std::function<void()> action);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Starts the opener (by default xdg-open, looked up in PATH) with the one
// argument url (the proxy's own address), with inherited standard
// streams, no shell, no signal blocked and the given umask (the player's,
// so that a browser it starts saves downloads as the player's own
// programs do), and returns at once; the child is reaped in the
// background. A failure to start it throws std::system_error.
void launchBrowser(const std::string& url, unsigned umask, const std::string& opener = "xdg-open");

}  // namespace tarnwick
