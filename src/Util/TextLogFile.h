// A text log opened for appending: every line goes to the file as soon as
// it is written (no buffer in the process), so a crash loses at most the
// lines being written.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tarnwick {

class TextLogFile {
 public:
  // Opens (creating when missing) the file for appending; fails with a
  // std::system_error carrying the platform's error.
  static std::unique_ptr<TextLogFile> open(const std::string& path);

  struct Key {
   private:
    Key() = default;
    friend class TextLogFile;
  };
  TextLogFile(Key, int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TextLogFile(const TextLogFile&) = delete;
  TextLogFile& operator=(const TextLogFile&) = delete;
  ~TextLogFile();

  // Writes the text and a line feed with one write; a failure throws
  // std::system_error ("cannot write to " + path).
  void writeLine(std::string_view text);

  // Writes the bytes (whole lines, each with its line feed) with as few
  // writes as the system allows, one for all of them as a rule. On a
  // failure, `written` tells how many of the bytes reached the file, and
  // std::system_error is thrown as by writeLine.
  void writeAll(std::string_view bytes, size_t& written);

  const std::string& path() const { return path_; }

 private:
  std::mutex mutex_;
  int fd_;
  std::string path_;
};

}  // namespace tarnwick
