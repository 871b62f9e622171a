/*
 * Keeps one map of files whose writes fail and one of unreadable databases, and turns their
 * entries into messages for the player. The callbacks built by databaseWriteRetry connect a writer
 * thread to the first map and to the console, with FailingWritesPace thinning out the repeated
 * warnings. They share ownership of the status and the pace but hold the console and clock by
 * reference or pointer, so those two must outlive the writer thread.
 */
#include "Util/StorageStatus.h"

#include <chrono>

namespace tarnwick {
namespace {

constexpr std::chrono::minutes kFailingLineEvery{1};

void setEntry(Cell<std::map<std::string, std::string>>& cell, const std::string& file, const std::string& cause) {
  // The function edits a copy of the map, so a throw leaves the cell as it was. A newer cause
  // replaces the file's older one.
  cell.update([&](std::map<std::string, std::string> entries) {
    entries.insert_or_assign(file, cause);
    return entries;
  });
}

void eraseEntry(Cell<std::map<std::string, std::string>>& cell, const std::string& file) {
  cell.update([&](std::map<std::string, std::string> entries) {
    entries.erase(file);
    return entries;
  });
}

std::string unreadableText(const std::string& file, const std::string& cause) {
  return "Error: tarnwick cannot read the state database " + file + ": " + cause;
}

}  // namespace

void StorageStatus::writesFailing(const std::string& file, const std::string& cause) {
  setEntry(failing_, file, cause);
}

void StorageStatus::writesResumed(const std::string& file) { eraseEntry(failing_, file); }

void StorageStatus::unreadable(const std::string& file, const std::string& cause) {
  setEntry(unreadable_, file, cause);
}

void StorageStatus::readable(const std::string& file) { eraseEntry(unreadable_, file); }

std::vector<std::string> StorageStatus::messages() const {
  std::vector<std::string> shown;
  // Each map is read under its own lock, so the two halves of the list may show slightly different
  // moments.
  unreadable_.read([&](const std::map<std::string, std::string>& entries) {
    for (const auto& [file, cause] : entries) shown.push_back(unreadableText(file, cause));
  });
  failing_.read([&](const std::map<std::string, std::string>& entries) {
    for (const auto& [file, cause] : entries)
      shown.push_back("Error: tarnwick cannot save the state and logs: writing " + file + " fails: " + cause +
                      " (the writes are kept and tried again)");
  });
  return shown;
}

std::optional<std::string> StorageStatus::unreadableMessage() const {
  return unreadable_.read([](const std::map<std::string, std::string>& entries) -> std::optional<std::string> {
    if (entries.empty()) return std::nullopt;
    return unreadableText(entries.begin()->first, entries.begin()->second);
  });
}

bool FailingWritesPace::failed() {
  ++failures_;
  const Timestamp now = clock_.now();
  // The minute runs from the last line that was due, not from the last failure: of failures at 0,
  // 30 and 60 seconds, the first and third are due.
  if (lastLine_ && now - *lastLine_ < kFailingLineEvery) return false;
  lastLine_ = now;
  return true;
}

size_t FailingWritesPace::succeeded() {
  const size_t failures = failures_;
  failures_ = 0;
  // Without this reset, a new failure within a minute of the last line would go unannounced.
  lastLine_.reset();
  return failures;
}

WriterThread<Database>::Retry databaseWriteRetry(Console& console, Clock& clock,
                                                 std::shared_ptr<StorageStatus> status, std::string file,
                                                 bool rowsMayBeDropped) {
  WriterThread<Database>::Retry retry;
  retry.clock = &clock;
  // Cleared before each try, so that passingCause does not judge a try by an earlier failure.
  retry.beforeTry = [](Database& db) { db.clearFailure(); };
  retry.passingCause = [](Database& db) { return passingFailureCause(db.lastFailure()); };
  // Left unset, every held write counts as 0 bytes and none is dropped.
  if (rowsMayBeDropped) retry.droppableBytes = heldRowBytes;
  // Only the writer thread calls these, so the pace needs no lock.
  auto pace = std::make_shared<FailingWritesPace>(clock);
  retry.failing = [&console, status, file, pace](const std::string& cause) {
    // The status is updated before the pace is asked, so pages show the latest cause even when no
    // console line is due.
    status->writesFailing(file, cause);
    if (!pace->failed()) return;
    console.printLine("WARNING: cannot write " + file + ": " + cause + "; the writes are kept and tried again");
  };
  retry.resumed = [&console, status, file, pace] {
    status->writesResumed(file);
    pace->succeeded();
    console.printLine("INFO: writing " + file + " again");
  };
  retry.dropped = [&console, file](size_t count) {
    console.printLine("WARNING: dropped the " + std::to_string(count) + " oldest rows held for " + file);
  };
  retry.lost = [&console, status, file](size_t count, const std::string& cause) {
    // No write succeeded here, but the held ones were given up and are not tried again, so the
    // file leaves the failing map.
    status->writesResumed(file);
    console.printLine("WARNING: " + std::to_string(count) + " writes to " + file + " were lost: " + cause);
  };
  return retry;
}

}  // namespace tarnwick
