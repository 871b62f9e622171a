#include "AscensionLog/Compress.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "AscensionLog/LogList.h"
#include "Util/Database.h"
#include "Util/Files.h"
#include "Util/Paths.h"
#include "Util/PrintedNotation.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Every pass of the process takes this lock, so two passes (two logins in
// quick succession) never work on the same log at once.
std::mutex& passLock() {
  static std::mutex lock;
  return lock;
}

void syncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throwErrno("cannot open " + directory);
  const int rc = ::fsync(fd);
  const int savedErrno = errno;
  ::close(fd);
  errno = savedErrno;
  if (rc != 0) throwErrno("cannot sync " + directory);
}

// Reads the plain file alongside the unpacked data.
class PlainComparer {
 public:
  explicit PlainComparer(const std::string& path) : in_(path, std::ios::binary) {
    if (!in_) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  }
  bool matches(std::string_view piece) {
    buffer_.resize(piece.size());
    in_.read(buffer_.data(), static_cast<std::streamsize>(piece.size()));
    return static_cast<size_t>(in_.gcount()) == piece.size() && std::string_view(buffer_) == piece;
  }
  bool atEnd() {
    char c;
    return !in_.read(&c, 1) && in_.gcount() == 0;
  }

 private:
  std::ifstream in_;
  std::string buffer_;
};

struct Differs {};

// Whether the bzip2 file unpacks to exactly the bytes of the plain file.
// The compressed file is read in paced pieces. Damaged data fails with
// InternalError.
bool unpacksTo(const std::string& compressedPath, const std::string& plainPath, Clock& clock) {
  PlainComparer plain(plainPath);
  Bzip2Unpacker unpacker(compressedPath);
  const ByteSink compare = [&](std::string_view piece) {
    if (!plain.matches(piece)) throw Differs{};
  };
  try {
    readFileInPieces(compressedPath, kReadPieceBytes,
                     throttleChunks(clock, [&](std::string_view piece) { unpacker.feed(piece, compare); }));
    unpacker.finish(compare);
  } catch (const Differs&) {
    return false;
  }
  return plain.atEnd();
}

bool hasSideFile(const std::string& plainPath) {
  return fs::exists(plainPath + "-journal") || fs::exists(plainPath + "-wal");
}

// A log the proxy wrote keeps its "-wal" (or a hot "-journal") beside it
// after a process that never closed it has ended. Opening and closing a
// connection folds that back into the file and removes it, unless another
// connection still has the log open: then the side file stays. Whether
// the log is free afterwards; a file that does not open as a database is
// not free.
bool settleSideFiles(const std::string& plainPath, Console& console) {
  if (!hasSideFile(plainPath)) return true;
  try {
    Database db(plainPath);
    exec_db(console, db, "PRAGMA wal_checkpoint(TRUNCATE);");
  } catch (const std::exception&) {
    return false;
  }
  return !hasSideFile(plainPath);
}

class Pass {
 public:
  Pass(const CompressDeps& deps, std::string directory) : deps_(deps), directory_(std::move(directory)) {}

  void compressLog(const LogEntry& entry) {
    const std::string plain = directory_ + entry.fileName;
    const std::string compressed = plain + ".bz2";
    if (!settleSideFiles(plain, deps_.console)) {
      print("INFO: not compressing " + plain + ": it has a journal beside it and may still be in use");
      return;
    }
    if (fs::exists(compressed)) {
      finishEarlierPass(plain, compressed);
      return;
    }
    print("INFO: compressing " + plain);
    print("INFO: " + entry.fileName + ": " + std::to_string(fs::file_size(plain)) + " bytes to compress");
    const Timestamp start = deps_.clock.now();
    // The compressed data on its way to its final name.
    TempFile part = TempFile::atPath(compressed + ".partial");
    pack(plain, part);
    print("INFO: compressed " + plain);
    print("INFO: " + entry.fileName + ": compressed to " + std::to_string(fs::file_size(part.path())) +
          " bytes in " + secondsText(start, deps_.clock.now()) + " s");
    at(CompressPoint::PartWritten, plain);
    if (!unpacksTo(part.path(), plain, deps_.clock)) {
      print("ERROR: compressed file is different from the original.");
      return;
    }
    syncDirectory(directory_);
    at(CompressPoint::Verified, plain);
    part.commit(compressed);
    syncDirectory(directory_);
    at(CompressPoint::Renamed, plain);
    removePlain(plain);
  }

 private:
  void print(const std::string& line) const { deps_.console.printLine(line); }
  void at(CompressPoint point, const std::string& plain) const {
    if (deps_.hook) deps_.hook(point, plain);
  }

  void pack(const std::string& plain, TempFile& part) const {
    Bzip2Packer packer(kPackedPieceBytes);
    const ByteSink paced = throttleChunks(deps_.clock, [&](std::string_view piece) { part.write(piece); });
    readFileInPieces(plain, kReadPieceBytes, [&](std::string_view piece) { packer.feed(piece, paced); });
    packer.finish(paced);
    part.sync();
  }

  // A compressed file beside the plain one: the rest of a pass that stopped
  // after its rename, or a file from elsewhere.
  void finishEarlierPass(const std::string& plain, const std::string& compressed) const {
    bool same = false;
    try {
      same = unpacksTo(compressed, plain, deps_.clock);
    } catch (const TarnwickException&) {
      same = false;  // damaged: not a copy of the plain file
    }
    if (same) removePlain(plain);
    else print("Error: " + quoteText(compressed) + " already exists.");
  }

  void removePlain(const std::string& plain) const {
    print("INFO: compression ok, removing file " + plain);
    if (::unlink(plain.c_str()) != 0) throwErrno("cannot remove " + plain);
    syncDirectory(directory_);
    at(CompressPoint::PlainRemoved, plain);
  }

  const CompressDeps& deps_;
  const std::string directory_;
};

}  // namespace

ByteSink throttleChunks(Clock& clock, ByteSink sink) {
  return [&clock, sink = std::move(sink)](std::string_view piece) {
    sink(piece);
    clock.sleepFor(kChunkPause);
  };
}

void compressOldLogsWith(const CompressDeps& deps, const std::string& characterName, int64_t ascensionNumber) {
  if (deps.hook) deps.hook(CompressPoint::PassLockWanted, "");
  const std::lock_guard<std::mutex> lock(passLock());
  if (ascensionNumber <= 1) return;
  const std::string current = std::to_string(ascensionNumber);
  const std::string directory = get_directory_path(deps.settings, "sqlite3 log");
  std::vector<LogEntry> logs = listLogs(directory);
  // Plain logs of this character below the current ascension, under the
  // names "<character>-<n>" with n as written without leading zeros.
  std::erase_if(logs, [&](const LogEntry& e) {
    return e.compressed || e.characterName != characterName || compareDecimal(e.number, current) >= 0 ||
           e.fileName != e.logName() + std::string(kPlainLogSuffix);
  });
  std::reverse(logs.begin(), logs.end());  // ascending
  Pass pass(deps, directory);
  for (const LogEntry& log : logs) pass.compressLog(log);
}

}  // namespace tarnwick
