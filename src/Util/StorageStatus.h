// What the player must be told about the databases while it lasts: files
// whose writes fail now (the writes are held and tried again) and state
// databases that cannot be read. One per process, shared by the database
// writer threads, the state loading and the page replies.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Util/Clock.h"
#include "Util/Database.h"
#include "Util/Sync.h"

namespace tarnwick {

class StorageStatus {
 public:
  // The file's writes fail now, for this cause; until writesResumed.
  void writesFailing(const std::string& file, const std::string& cause);
  void writesResumed(const std::string& file);
  // The state database cannot be read, for this cause; until readable.
  void unreadable(const std::string& file, const std::string& cause);
  void readable(const std::string& file);

  // The messages of the red boxes that every page carries now, one per
  // file: "Error: tarnwick cannot save the state and logs: writing " + file
  // + " fails: " + cause + " (the writes are kept and tried again)", and
  // "Error: tarnwick cannot read the state database " + file + ": " +
  // cause. Empty when all is well.
  std::vector<std::string> messages() const;
  // The message of an unreadable state database, when there is one.
  std::optional<std::string> unreadableMessage() const;

 private:
  Cell<std::map<std::string, std::string>> failing_;     // file -> cause
  Cell<std::map<std::string, std::string>> unreadable_;  // file -> cause
};

// When the player is told about a file whose writes fail: at the first
// failure, then at most once a minute while they go on failing, and once
// when a write succeeds again. Kept by the file's one writer thread, which
// prints the lines.
class FailingWritesPace {
 public:
  explicit FailingWritesPace(Clock& clock) : clock_(clock) {}
  // A write failed: counts it; whether its line is due now.
  bool failed();
  // The writes that failed since writes last succeeded.
  size_t failures() const { return failures_; }
  // A write succeeded: how many failed since writes last succeeded (0 when
  // none did, and no line is due); the count and the pace start over.
  size_t succeeded();

 private:
  Clock& clock_;
  std::optional<Timestamp> lastLine_;
  size_t failures_ = 0;
};

// How the writer thread of a database file keeps its writes while they
// fail for a passing cause: tried again every second, a console line
// "WARNING: cannot write " + file + ": " + cause + "; the writes are kept
// and tried again" at the first failed try and then at most once a minute,
// "INFO: writing " + file + " again" when a try succeeds, the file in the
// status meanwhile. With rowsMayBeDropped, log rows (RowInsert) held past
// 64 MiB are dropped oldest first, with the line "WARNING: dropped the " +
// count + " oldest rows held for " + file. A stop that gives up prints
// "WARNING: " + count + " writes to " + file + " were lost: " + cause.
WriterThread<Database>::Retry databaseWriteRetry(Console& console, Clock& clock,
                                                 std::shared_ptr<StorageStatus> status, std::string file,
                                                 bool rowsMayBeDropped);

}  // namespace tarnwick
