#include "Util/Files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "Util/Bzip2.h"
#include "Util/Console.h"
#include "Util/Database.h"
#include "Util/Paths.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting a failure of the close.
  void close(const std::string& what) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throwErrno(what);
  }

 private:
  int fd_;
};

// A descriptor of the file opened for reading; fails with the platform's
// error.
int openForReading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwErrno("cannot open " + path);
  return fd;
}

// Whether the name is one that TempFile makes: "temp-file", six letters or
// digits (mkstemps), ".tmp".
bool isTempFileName(std::string_view name) {
  constexpr std::string_view kStart = "temp-file";
  constexpr std::string_view kEnd = ".tmp";
  if (name.size() != kStart.size() + 6 + kEnd.size() || !name.starts_with(kStart) || !name.ends_with(kEnd))
    return false;
  const std::string_view unique = name.substr(kStart.size(), 6);
  return std::all_of(unique.begin(), unique.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Removes the file when it is a plain file that no process holds under its
// flock(); whether it did.
bool removeWhenUnheld(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const Fd file(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  return ::unlink(path.c_str()) == 0;
}

// The UTC time of the reading as YYYYMMDD-HHMMSS.
std::string fileTimeText(Timestamp time) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(std::chrono::floor<std::chrono::seconds>(time - day));
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02u-%02d%02d%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

}  // namespace

void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

bool writeAllBytes(int fd, std::string_view bytes, size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    return false;
  }
  return true;
}

TempFile TempFile::inDirectory(const std::string& directory) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += "temp-fileXXXXXX.tmp";
  const int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) throwErrno("cannot create a temporary file in " + directory);
  // Marks the file as in use until it is renamed or removed (no other
  // holder can exist yet: the name is new).
  ::flock(fd, LOCK_EX | LOCK_NB);
  return TempFile(std::move(path), fd);
}

TempFile TempFile::atPath(std::string path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throwErrno("cannot create " + path);
  return TempFile(std::move(path), fd);
}

TempFile::~TempFile() {
  // Removed before it is closed, so that its lock covers it to the end.
  if (!committed_) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

void TempFile::write(std::string_view bytes) {
  synced_ = false;
  size_t written = 0;
  if (!writeAllBytes(fd_, bytes, written)) throwErrno("cannot write " + path_);
}

void TempFile::sync() {
  if (::fsync(fd_) != 0) throwErrno("cannot write " + path_);
  synced_ = true;
}

void TempFile::commit(const std::string& targetPath) {
  if (!synced_) sync();
  if (::rename(path_.c_str(), targetPath.c_str()) != 0) throwErrno("cannot rename onto " + targetPath);
  committed_ = true;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throwErrno("cannot write " + path_);
}

void createPrivateDirectories(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path target = fs::path(path).lexically_normal();
  fs::path partial;
  for (const fs::path& part : target) {
    partial /= part;
    if (part.empty() || fs::is_directory(partial)) continue;
    // A missing directory, or whatever else stands in its place: the
    // mkdir reports that.
    if (!fs::create_directory(partial)) continue;
    fs::permissions(partial, fs::perms::owner_all, fs::perm_options::replace);
  }
}

void createPrivateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return;
    throwErrno("cannot create " + path);
  }
  const Fd created(fd);
  // The mode given to open is narrowed by the umask only; this makes it
  // exactly 0600 however the umask stands.
  if (::fchmod(fd, 0600) != 0) throwErrno("cannot create " + path);
}

void removeLeftoverTempFiles(Console& console, const Settings& settings, const std::string& workingDirectory) {
  std::vector<std::string> directories{workingDirectory, workingDirectory + "cache/files/",
                                       workingDirectory + "cache/data/", workingDirectory + "logs/parsed/"};
  try {
    directories.push_back(directory_path_text(settings, "state"));
  } catch (const TarnwickException&) {
    // No base directory: its own use reports that.
  }
  for (const std::string& directory : directories) {
    try {
      for (const auto& entry : std::filesystem::directory_iterator(directory.empty() ? "." : directory)) {
        const std::string name = entry.path().filename().string();
        if (!isTempFileName(name)) continue;
        const std::string path = directory + name;
        if (removeWhenUnheld(path)) console.printLine("INFO: removed the leftover temporary file " + path);
      }
    } catch (const std::filesystem::filesystem_error&) {
      // Missing or unreadable: nothing of ours to remove there.
    }
  }
}

std::string moveDamagedAside(const std::string& path, Timestamp now, std::initializer_list<const char*> sideSuffixes) {
  namespace fs = std::filesystem;
  const std::string stem = path + ".damaged-" + fileTimeText(now);
  std::string aside = stem;
  for (int n = 2; fs::exists(fs::symlink_status(aside)); ++n) aside = stem + "-" + std::to_string(n);
  fs::rename(path, aside);
  for (const char* side : sideSuffixes)
    if (fs::exists(fs::symlink_status(path + side))) fs::rename(path + side, aside + side);
  return aside;
}

void writeFileViaTemp(const std::string& targetPath, const std::string& directory, std::string_view contents) {
  TempFile temp = TempFile::inDirectory(directory);
  temp.write(contents);
  temp.commit(targetPath);
}

std::string readFileBytes(const std::string& path) {
  std::string bytes;
  readFileInPieces(path, 1 << 16, [&](std::string_view piece) { bytes.append(piece); });
  return bytes;
}

std::string withLogParseTempFile(const std::string& sourcePath, bool compressed, const std::string& workingDirectory) {
  const std::string directory = workingDirectory + "cache/files/";
  const std::string target = directory + "temp-logparse-file.sqlite3";
  TempFile temp = TempFile::inDirectory(directory);
  const auto write = [&](std::string_view bytes) { temp.write(bytes); };
  if (compressed) {
    Bzip2Unpacker bunzip(sourcePath);
    readFileInPieces(sourcePath, 1 << 16, [&](std::string_view piece) { bunzip.feed(piece, write); });
    bunzip.finish(write);
  } else {
    // The proxy's writer keeps a log open in WAL mode, so its latest rows
    // may stand only in the write-ahead log: copy the database, not the
    // file's bytes. The file is never opened here but by SQLite: closing
    // any descriptor of it would drop the writer's locks on it, and
    // another program that opens and closes the log would then take
    // itself for its last user and remove the write-ahead log the writer
    // still writes to. A missing file fails as for a byte copy.
    struct stat status {};
    if (::stat(sourcePath.c_str(), &status) != 0) throwErrno("cannot open " + sourcePath);
    copy_db_snapshot(sourcePath, temp.path());
  }
  temp.commit(target);
  return target;
}

void readFileInPieces(const std::string& path, size_t pieceSize, const std::function<void(std::string_view)>& sink) {
  Fd fd(openForReading(path));
  std::string buffer(pieceSize, '\0');
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot read " + path);
    }
    if (n == 0) return;
    sink(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
}

std::vector<std::string> custom_autoload_scripts(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".lua") == 0) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace tarnwick
