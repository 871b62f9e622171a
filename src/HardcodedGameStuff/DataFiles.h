// Keeping the game's data files fresh: downloads them when an update is due
// and hands them to scripts/update-datafiles.lua.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "HardcodedGameStuff/DataFileDownloads.h"
#include "Records/Records.h"

namespace tarnwick {

// Runs an update when one is due and allowed by the stamps in cache/data/.
// Callers start it on a thread of their own and never wait for it. Only a
// failure to read or write a stamp file reaches the caller. While an update
// runs in this process, further calls return at once.
void updateDataFilesIfDue(const GlobalRefStuff& global);

// Limits for the stamps: an update counts as fresh for a day after a
// success; an attempt blocks further attempts for two hours.
inline constexpr std::chrono::seconds kDataFilesFreshFor{86400};
inline constexpr std::chrono::seconds kDataFileAttemptsEvery{7200};

// What an update run uses, so that tests replace the network and the script.
struct DataFileUpdateDeps {
  Console& console;
  Clock& clock;
  std::string workingDirectory;  // "" or ending in "/"
  // Fetches and stores every data file it can; gives the names of those
  // that did not come.
  std::function<DataFilesNotUpdated()> downloadAll;
  std::function<void()> runScript;    // digests them (update-datafiles.lua)
};

// Lets one update run at a time: a run that finds another one running does
// nothing.
class DataFileUpdateGate {
 public:
  std::unique_lock<std::mutex> tryEnter() { return std::unique_lock<std::mutex>(mutex_, std::try_to_lock); }

 private:
  std::mutex mutex_;
};

// The update run behind updateDataFilesIfDue:
//  1. Returns at once when the gate is taken. Reads the clock once (now).
//  2. last_update missing or unreadable as a stamp: due, without an age.
//     A stamp of program_user_agent() younger than kDataFilesFreshFor: not
//     due, return silently. Otherwise due, with its age.
//  3. last_attempt holding a stamp of program_user_agent() younger than
//     kDataFileAttemptsEvery: return silently.
//  4. Prints "INFO: Updating data files..." (+ " [" + age + " old]"), writes
//     the stamp (program_user_agent(), now) to last_attempt, downloads
//     every file it can, prints "  Parsing data files." and runs the script
//     over what is then on disk. When every file came, writes the stamp to
//     last_update and prints "  Data files updated.".
//  5. When files did not come, prints "WARNING: Failed to update data
//     files: kept the old copies of " + the names of those that kept their
//     old copy, then "; no copies yet of " + the names of those that have
//     none (", " between names; a kind without files is left out, and
//     "; " with it when it comes first); when the script or the
//     last_update write fails, prints that warning with the failure's
//     text. Either way writes "failed" to last_update, so
//     the update is tried again after kDataFileAttemptsEvery. Ages may be
//     negative (clock set back) and then count as young.
// Stamps are replaced through a temporary file (never half written). A stamp
// file that exists but cannot be read, and a failed write of last_attempt
// or of "failed", pass to the caller.
void runDataFileUpdateIfDue(const DataFileUpdateDeps& deps, DataFileUpdateGate& gate);

// Until when the stamps in cache/data/ keep runDataFileUpdateIfDue from
// finding an update due (steps 2 and 3), as they read at `now`; a time
// already past when an update is due now. A stamp file that exists but
// cannot be read fails, as it fails the run.
Timestamp dataFilesQuietUntil(const std::string& workingDirectory, Timestamp now);

}  // namespace tarnwick
