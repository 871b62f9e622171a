// Named state files and the per-character file names of the "state"
// directory.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "State/StateStore.h"
#include "Util/Files.h"
#include "Util/Paths.h"
#include "Util/PrintedNotation.h"

namespace tarnwick {
namespace {

constexpr std::string_view kStateKind = "state";

// An exclusive flock() on a lock file, released when the object goes. A
// lock is held by an open file description, so two threads of one process
// that each open the file exclude each other as two processes do.
class ExclusiveFileLock {
 public:
  explicit ExclusiveFileLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open the lock file " + path);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd_);
      throw std::system_error(error, std::generic_category(), "cannot lock " + path);
    }
  }
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
  ~ExclusiveFileLock() { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

std::string stateDatabaseFileName(const std::string& characterName) {
  return "character-" + checkFileNamePart(characterName) + ".state.sqlite3";
}

std::string chatStateFileName(const std::string& characterName) {
  return "chat-" + checkFileNamePart(characterName) + ".state";
}

namespace {

// The set of the file at path: empty when it is missing (with the console
// line), nothing when its text is not one printed set.
std::optional<StateSet> readStateFileAt(const Services& services, const std::string& fileName,
                                        const std::string& path) {
  std::string text;
  try {
    text = readFileBytes(path);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) throw;
    services.console.printLine("State file " + fileName + " does not already exist.");
    return StateSet{};
  }
  return read_or_nothing<StateSet>(text);
}

}  // namespace

StateSet readStateFile(const Services& services, const std::string& fileName) {
  const std::string path = get_file_path(services.settings, kStateKind, fileName);
  std::optional<StateSet> set = readStateFileAt(services, fileName, path);
  if (!set) throw InternalConsistencyError("the state file " + fileName + " does not hold one printed set");
  return std::move(*set);
}

void writeStateFile(const Services& services, const std::string& fileName, const StateSet& set) {
  const std::string path = get_file_path(services.settings, kStateKind, fileName);
  writeFileViaTemp(path, get_directory_path(services.settings, kStateKind), printValue(set));
}

void updateStateFile(const Services& services, const std::string& fileName,
                     const std::function<StateSet(StateSet)>& change) {
  const std::string lockPath = get_file_path(services.settings, kStateKind, checkFileNamePart(fileName) + ".lock");
  const ExclusiveFileLock lock(lockPath);
  const std::string path = get_file_path(services.settings, kStateKind, fileName);
  std::optional<StateSet> set = readStateFileAt(services, fileName, path);
  if (!set) {
    // An unreadable file would block every later change: keep it aside
    // and start again from the empty set.
    const std::string aside = moveDamagedAside(path, services.clock.now());
    services.console.printLine("ERROR: the state file " + path + " is unreadable; it was moved aside to " + aside +
                               " and a new one was written.");
    set.emplace();
  }
  writeStateFile(services, fileName, change(std::move(*set)));
}

}  // namespace tarnwick
