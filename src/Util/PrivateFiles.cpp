#include "Util/PrivateFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Util/Console.h"
#include "Util/Paths.h"
#include "Util/Settings.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

// A folder opened for its own mode and its listing. Everything below it is
// reached through it (fstatat, fchmodat, openat), so an entry that is
// replaced by a link meanwhile is never followed.
class OpenFolder {
 public:
  OpenFolder(int parent, const std::string& name, int extraFlags)
      : fd_(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extraFlags)) {}
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() {
    if (listing_ != nullptr) ::closedir(listing_);
    else if (fd_ >= 0) ::close(fd_);
  }

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The next entry's name other than "." and ".."; none at the end or when
  // the folder cannot be listed.
  std::optional<std::string> nextName() {
    if (listing_ == nullptr && (listing_ = ::fdopendir(fd_)) == nullptr) return std::nullopt;
    while (const dirent* entry = ::readdir(listing_)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") return name;
    }
    return std::nullopt;
  }

 private:
  int fd_;
  DIR* listing_ = nullptr;  // owns fd_ once made
};

class Privatiser {
 public:
  explicit Privatiser(Console& console) : console_(console) {}

  // The folder's own mode; true when it changed.
  bool folderItself(const OpenFolder& folder, const std::string& path) {
    struct stat status {};
    if (::fstat(folder.fd(), &status) != 0 || !openToOthers(status)) return false;
    return changed(::fchmod(folder.fd(), privateMode(status)) == 0 ? 0 : errno, path);
  }

  // The folder with everything below it, one line for each folder changed.
  void tree(OpenFolder& folder, const std::string& path) {
    bool folderChanged = folderItself(folder, path);
    std::vector<std::string> subfolders;
    while (const std::optional<std::string> name = folder.nextName()) {
      struct stat status {};
      if (::fstatat(folder.fd(), name->c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(status.st_mode)) subfolders.push_back(*name);
      else if (S_ISREG(status.st_mode) && openToOthers(status))
        folderChanged |= file(folder, *name, status, path + *name);
    }
    if (folderChanged) report(path);
    for (const std::string& name : subfolders) {
      OpenFolder subfolder(folder.fd(), name, O_NOFOLLOW);
      if (subfolder.isOpen()) tree(subfolder, path + name + "/");
    }
  }

  void report(const std::string& folderPath) {
    console_.printLine("INFO: other users could open " + folderPath + " or what is in it; made it yours alone");
  }

 private:
  static bool openToOthers(const struct stat& status) {
    return status.st_uid == ::geteuid() && (status.st_mode & kOthersBits) != 0;
  }
  // The owner's permissions are kept as they are, never widened.
  static mode_t privateMode(const struct stat& status) { return status.st_mode & 07777 & ~kOthersBits; }

  // A plain file in the folder, never through a link; true when it changed.
  bool file(const OpenFolder& folder, const std::string& name, const struct stat& status, const std::string& path) {
    return changed(
        ::fchmodat(folder.fd(), name.c_str(), privateMode(status), AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno, path);
  }

  // Whether the change was made (error 0); a failure is reported with the
  // path.
  bool changed(int error, const std::string& path) {
    if (error == 0) return true;
    console_.printLine("WARNING: cannot make " + path + " yours alone: " + std::generic_category().message(error));
    return false;
  }

  Console& console_;
};

bool sameFile(const struct stat& a, const std::optional<std::string>& path) {
  struct stat b {};
  return path && ::stat(path->c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the data folder is one the program may make private: not the
// root folder, not the home folder, not a shared folder (sticky bit).
bool isOwnDataFolder(const OpenFolder& folder, const Settings& settings) {
  struct stat status {};
  if (::fstat(folder.fd(), &status) != 0 || (status.st_mode & S_ISVTX) != 0) return false;
  return !sameFile(status, "/") && !sameFile(status, get_env_setting(settings, "HOME"));
}

}  // namespace

void makeOwnFilesPrivate(Console& console, const Settings& settings, const std::string& workingDirectory) {
  Privatiser privatiser(console);
  const std::string working = absoluteDirectory(workingDirectory);
  std::vector<std::string> trees{working + "logs/", working + "cache/"};
  try {
    const std::string base = absoluteDirectory(base_directory(settings));
    const OpenFolder dataFolder(AT_FDCWD, base, 0);
    if (dataFolder.isOpen() && isOwnDataFolder(dataFolder, settings) && privatiser.folderItself(dataFolder, base))
      privatiser.report(base);
    trees.insert(trees.begin(), {base + "state/", base + "logs/"});
  } catch (const TarnwickException&) {
    // No data folder: its own use reports that.
  }
  for (const std::string& path : trees) {
    OpenFolder folder(AT_FDCWD, path, 0);
    if (folder.isOpen()) privatiser.tree(folder, path);
  }
}

}  // namespace tarnwick
