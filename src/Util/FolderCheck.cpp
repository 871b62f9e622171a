#include "Util/FolderCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Util/Files.h"

namespace tarnwick {

std::optional<std::string> unusableFolder(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return "no such folder, at " + path;
    return std::string(std::strerror(errno)) + ", at " + path;
  }
  if (!S_ISDIR(info.st_mode)) return "not a folder, at " + path;
  // With the effective ids, as the writes will be made; a read-only file
  // system fails here for every user, root included.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return "cannot be written (" + std::string(std::strerror(errno)) + "), at " + path;
  return std::nullopt;
}

std::optional<std::string> makeUsableFolder(const std::string& path) {
  try {
    createPrivateDirectories(path);
  } catch (const std::filesystem::filesystem_error& e) {
    const std::string at = e.path1().string();
    if (e.code() == std::errc::file_exists) return "not a folder, at " + at;
    return "cannot be made (" + e.code().message() + "), at " + at;
  }
  return unusableFolder(path);
}

}  // namespace tarnwick
