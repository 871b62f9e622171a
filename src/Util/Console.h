// The console: one line sink shared by every thread. Whole lines only, so
// lines printed concurrently never interleave.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

class Console {
 public:
  virtual ~Console() = default;
  // Prints one line; the line feed is added here.
  virtual void printLine(std::string_view line) = 0;
};

// Standard output, flushed after every line.
class StdoutConsole final : public Console {
 public:
  void printLine(std::string_view line) override;

 private:
  std::mutex mutex_;
};

// Keeps the lines in memory (tests, fuzz targets).
class CapturingConsole final : public Console {
 public:
  void printLine(std::string_view line) override;
  std::vector<std::string> lines() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tarnwick
