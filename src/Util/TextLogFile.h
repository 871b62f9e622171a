// A text log opened for appending: every line goes to the file at once, so
// a crash loses at most the line being written.
#pragma once

#include <cstdio>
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
  TextLogFile(Key, std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
  TextLogFile(const TextLogFile&) = delete;
  TextLogFile& operator=(const TextLogFile&) = delete;
  ~TextLogFile();

  // Writes the text and a line feed, then flushes; a write failure throws
  // std::system_error.
  void writeLine(std::string_view text);

  const std::string& path() const { return path_; }

 private:
  std::mutex mutex_;
  std::FILE* file_;
  std::string path_;
};

}  // namespace tarnwick
