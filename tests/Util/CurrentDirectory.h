// Makes a directory the process's current directory for a test's duration
// (the batch scripts open their files relative to it, as the program's
// working directory is in production).
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace tarnwick::testing {

class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::string& directory) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(directory);
  }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;
  ~CurrentDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(before_, ignored);
  }

 private:
  std::filesystem::path before_;
};

}  // namespace tarnwick::testing
