// File routines of the working directory: replacing a file in one step,
// the log parser's scratch database, and the custom autoload scripts.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "Util/Clock.h"

namespace tarnwick {

class Console;
class Settings;

// Throws std::system_error with the platform's error as errno holds it now
// and the text (what() is the text, ": " and the platform's message).
[[noreturn]] void throwErrno(const std::string& what);

// Writes every byte to the descriptor, going on after a short write and
// trying again after an interrupted one. Returns true when all reached it;
// false with errno set when a write failed (EIO for one that took no byte).
// `written` tells how many bytes reached the descriptor either way.
bool writeAllBytes(int fd, std::string_view bytes, size_t& written);

// A file on its way to its final name: written, flushed to disk and then
// renamed onto its target, which it replaces in one step; removed when it
// is destroyed before that. Every failure is the platform's error
// (std::system_error): "cannot write " + its path for a write, a flush or
// the close, "cannot rename onto " + the target for the rename.
class TempFile {
 public:
  // A new file in the directory with a unique name made from
  // "temp-file.tmp" (temp-fileXXXXXX.tmp). It is held under an exclusive
  // flock() from its creation until it is renamed or removed, which tells
  // removeLeftoverTempFiles that its writer still runs.
  static TempFile inDirectory(const std::string& directory);
  // The file at exactly this path, created (mode 0600) or emptied.
  static TempFile atPath(std::string path);

  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  void write(std::string_view bytes);
  // Flushes what was written so far to disk.
  void sync();
  // Flushes what is not on disk yet, renames the file onto the target while
  // it is still open (so that its lock covers it for as long as it bears
  // its own name), then closes it.
  void commit(const std::string& targetPath);

  const std::string& path() const { return path_; }

 private:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_;
  // Whether sync() has run since the last write(); not before the first
  // sync, since others may have written the file by its path.
  bool synced_ = false;
  bool committed_ = false;
};

// Writes the bytes to a new temporary file in the directory (a unique name
// made from "temp-file.tmp": temp-fileXXXXXX.tmp), flushes it to disk and
// renames it onto the target, replacing an existing file in one step. On
// any failure the temporary file is removed and the platform's error
// (std::system_error) passes on; the target is then unchanged. The
// temporary file is held under an exclusive flock() from its creation until
// it is renamed or removed, which tells removeLeftoverTempFiles that its
// writer still runs.
void writeFileViaTemp(const std::string& targetPath, const std::string& directory, std::string_view contents);

// Creates the directory with its missing parents, each one the player's
// alone (mode 0700, whatever the umask); directories that exist already are
// left as they are. Fails with the platform's error
// (std::filesystem::filesystem_error).
void createPrivateDirectories(const std::string& path);

// Creates the file empty with mode 0600 (the player's alone, whatever the
// umask) when it does not exist; an existing file is not opened at all, so
// no lock that this process holds on it is touched. Fails with the
// platform's error (std::system_error).
void createPrivateFile(const std::string& path);

// Moves a damaged file of the player's out of the way, keeping it: renames
// it to path + ".damaged-" + the UTC time of `now` as YYYYMMDD-HHMMSS (then
// "-2", "-3" ... when that name is taken), and each side file path + suffix
// that exists to that name + suffix. Returns the new name. Fails with the
// platform's error (std::filesystem::filesystem_error).
std::string moveDamagedAside(const std::string& path, Timestamp now,
                             std::initializer_list<const char*> sideSuffixes = {});

// At start: removes the temporary files that writeFileViaTemp and the log
// parse left behind when their process ended in the middle (killed, power
// lost). Only names of the exact form "temp-file" + six letters or digits +
// ".tmp" are looked at, only in the directories where this program writes
// them (the working directory, its cache/files/, cache/data/ and
// logs/parsed/, and the "state" directory below the base directory), and
// only plain files that no running process holds under its flock(), so a
// second program at work keeps its files. Prints "INFO: removed the
// leftover temporary file " + path for each. A directory that is missing or
// cannot be read is passed over; a file that cannot be removed stays.
void removeLeftoverTempFiles(Console& console, const Settings& settings, const std::string& workingDirectory);

// Reads the file from its start to its end in pieces of at most pieceSize
// bytes, handing each to the sink in order. A file that cannot be opened or
// read fails with the platform's error (std::system_error).
void readFileInPieces(const std::string& path, size_t pieceSize, const std::function<void(std::string_view)>& sink);

// Every byte of the file. A file that cannot be opened or read fails with
// std::system_error holding the platform's error code (a missing file:
// std::errc::no_such_file_or_directory).
std::string readFileBytes(const std::string& path);

// Replaces workingDirectory + "cache/files/temp-logparse-file.sqlite3" with
// a copy of the source database (copy_db_snapshot: with what its open
// connections committed), or with the bzip2-unpacked contents of the source
// file when compressed is set, and returns that path. workingDirectory is
// "" or ends in "/". A missing or unreadable source, a write failure or
// damaged bzip2 data fails (std::system_error, or InternalError for bzip2
// data and for a plain source that is no database) and leaves the scratch
// file as it was.
std::string withLogParseTempFile(const std::string& sourcePath, bool compressed,
                                 const std::string& workingDirectory = "");

// The names of the entries of the directory (by default
// "scripts/custom-autoload", relative to the working directory) that end in
// ".lua", in the order of the directory listing. A directory that cannot be
// read fails with the platform's error.
std::vector<std::string> custom_autoload_scripts(const std::string& directory = "scripts/custom-autoload");

}  // namespace tarnwick
