/*
 * Writes lines to standard output or collects them in memory, each console object holding its own
 * mutex for a whole line.
 */
#include "Util/Console.h"

#include <cstdio>

namespace tarnwick {

void StdoutConsole::printLine(std::string_view line) {
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void CapturingConsole::printLine(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> CapturingConsole::lines() const {
  std::lock_guard lock(mutex_);
  // The copy stays valid while other threads go on printing.
  return lines_;
}

void CapturingConsole::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace tarnwick
