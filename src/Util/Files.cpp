#include "Util/Files.h"

#include <bzlib.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "Brelm/UtilTypes.h"

namespace tarnwick {
namespace {

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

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

// A new temporary file in a directory that becomes the target by a rename
// in commit(); removed when the object is destroyed without a commit.
class TempFile {
 public:
  explicit TempFile(const std::string& directory) {
    path_ = directory;
    if (!path_.empty() && path_.back() != '/') path_.push_back('/');
    path_ += "temp-fileXXXXXX.tmp";
    const int fd = ::mkstemps(path_.data(), 4);
    if (fd < 0) throwErrno("cannot create a temporary file in " + directory);
    fd_ = std::make_unique<Fd>(fd);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!committed_) ::unlink(path_.c_str());
  }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_->get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throwErrno("cannot write " + path_);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  void commit(const std::string& targetPath) {
    if (::fsync(fd_->get()) != 0) throwErrno("cannot write " + path_);
    fd_->close("cannot write " + path_);
    if (::rename(path_.c_str(), targetPath.c_str()) != 0) throwErrno("cannot rename onto " + targetPath);
    committed_ = true;
  }

 private:
  std::string path_;
  std::unique_ptr<Fd> fd_;
  bool committed_ = false;
};

// Reads the file in chunks, handing each to the sink.
template <typename Sink>
void readChunks(const std::string& path, Sink&& sink) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throwErrno("cannot open " + path);
  std::string buffer(1 << 16, '\0');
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

// Streaming bzip2 decompression; concatenated streams are accepted.
class Bunzip {
 public:
  explicit Bunzip(std::string source) : source_(std::move(source)) { init(); }
  Bunzip(const Bunzip&) = delete;
  Bunzip& operator=(const Bunzip&) = delete;
  ~Bunzip() {
    if (active_) BZ2_bzDecompressEnd(&stream_);
  }

  template <typename Sink>
  void feed(std::string_view input, Sink&& sink) {
    while (!input.empty()) {
      if (!active_) init();
      stream_.next_in = const_cast<char*>(input.data());
      stream_.avail_in = static_cast<unsigned>(std::min<size_t>(input.size(), 1u << 30));
      const unsigned offered = stream_.avail_in;
      stream_.next_out = output_;
      stream_.avail_out = sizeof output_;
      const int rc = BZ2_bzDecompress(&stream_);
      if (rc != BZ_OK && rc != BZ_STREAM_END) damaged();
      input.remove_prefix(offered - stream_.avail_in);
      sink(std::string_view(output_, sizeof output_ - stream_.avail_out));
      if (rc == BZ_STREAM_END) {
        BZ2_bzDecompressEnd(&stream_);
        active_ = false;
        ended_ = true;
      }
    }
  }

  template <typename Sink>
  void finish(Sink&& sink) {
    // Drain output held back after the last input.
    while (active_) {
      stream_.next_in = nullptr;
      stream_.avail_in = 0;
      stream_.next_out = output_;
      stream_.avail_out = sizeof output_;
      const int rc = BZ2_bzDecompress(&stream_);
      if (rc != BZ_OK && rc != BZ_STREAM_END) damaged();
      const size_t produced = sizeof output_ - stream_.avail_out;
      sink(std::string_view(output_, produced));
      if (rc == BZ_STREAM_END) {
        BZ2_bzDecompressEnd(&stream_);
        active_ = false;
        ended_ = true;
      } else if (produced == 0) {
        damaged();  // the data ends inside a stream
      }
    }
    if (!ended_) damaged();
  }

 private:
  void init() {
    stream_ = bz_stream{};
    if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) throw InternalError("Cannot start bzip2 decompression");
    active_ = true;
    ended_ = false;
  }
  [[noreturn]] void damaged() const { throw InternalError("Damaged bzip2 data in " + source_); }

  std::string source_;
  bz_stream stream_{};
  bool active_ = false;
  bool ended_ = false;
  char output_[1 << 16];
};

}  // namespace

void writeFileViaTemp(const std::string& targetPath, const std::string& directory, std::string_view contents) {
  TempFile temp(directory);
  temp.write(contents);
  temp.commit(targetPath);
}

std::string readFileBytes(const std::string& path) {
  std::string contents;
  readChunks(path, [&contents](std::string_view chunk) { contents.append(chunk); });
  return contents;
}

std::string withLogParseTempFile(const std::string& sourcePath, bool compressed, const std::string& workingDirectory) {
  const std::string directory = workingDirectory + "cache/files/";
  const std::string target = directory + "temp-logparse-file.sqlite3";
  TempFile temp(directory);
  const auto write = [&](std::string_view bytes) { temp.write(bytes); };
  if (compressed) {
    auto bunzip = std::make_unique<Bunzip>(sourcePath);
    readChunks(sourcePath, [&](std::string_view chunk) { bunzip->feed(chunk, write); });
    bunzip->finish(write);
  } else {
    readChunks(sourcePath, write);
  }
  temp.commit(target);
  return target;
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
