#include "HardcodedGameStuff/DataFiles.h"

#include <algorithm>
#include <system_error>

#include "HardcodedGameStuff/DataFileDownloads.h"
#include "HardcodedGameStuff/DataFileScript.h"
#include "HardcodedGameStuff/DataFileStamps.h"
#include "Util/Files.h"
#include "Util/Identification.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

// The whole file, or nothing when it does not exist; any other failure to
// read it passes on.
std::optional<std::string> readIfPresent(const std::string& path) {
  try {
    return readFileBytes(path);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw;
  }
}

// What a stamp file says: the age of its stamp when it holds a readable
// one, and whether that stamp is this program's.
struct StampCheck {
  std::optional<std::chrono::microseconds> age;  // of any readable stamp
  bool ours = false;                              // and it is this program's
};

StampCheck checkStamp(const std::string& path, Timestamp now) {
  StampCheck check;
  const std::optional<std::string> text = readIfPresent(path);
  if (!text) return check;
  const std::optional<DataFileStamp> stamp = readStamp(*text);
  if (!stamp) return check;
  check.age = now - stamp->time;
  check.ours = stamp->identification == program_user_agent();
  return check;
}

bool youngerThan(const StampCheck& check, std::chrono::seconds limit) {
  return check.ours && check.age && *check.age < limit;
}

// Until when youngerThan(check, limit) holds as the clock moves on from now.
Timestamp youngUntil(const StampCheck& check, Timestamp now, std::chrono::seconds limit) {
  if (!check.ours || !check.age) return Timestamp::min();
  return now - *check.age + limit;
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : separator) + parts[i];
  return out;
}

// The warning's text for the files that did not come.
std::string notUpdatedText(const DataFilesNotUpdated& failed) {
  std::vector<std::string> kinds;
  if (!failed.keptOldCopy.empty()) kinds.push_back("kept the old copies of " + joined(failed.keptOldCopy, ", "));
  if (!failed.noCopyYet.empty()) kinds.push_back("no copies yet of " + joined(failed.noCopyYet, ", "));
  return joined(kinds, "; ");
}

void writeStampFile(const std::string& directory, const std::string& name, const std::string& text) {
  writeFileViaTemp(directory + name, directory, text);
}

}  // namespace

void runDataFileUpdateIfDue(const DataFileUpdateDeps& deps, DataFileUpdateGate& gate) {
  const std::unique_lock<std::mutex> running = gate.tryEnter();
  if (!running.owns_lock()) return;
  const Timestamp now = deps.clock.now();
  const std::string directory = deps.workingDirectory + "cache/data/";
  const StampCheck update = checkStamp(directory + "last_update", now);
  if (youngerThan(update, kDataFilesFreshFor)) return;
  if (youngerThan(checkStamp(directory + "last_attempt", now), kDataFileAttemptsEvery)) return;

  deps.console.printLine("INFO: Updating data files..." +
                         (update.age ? " [" + ageText(*update.age) + " old]" : std::string()));
  const std::string stamp = printStamp(DataFileStamp{program_user_agent(), now});
  writeStampFile(directory, "last_attempt", stamp);
  std::string failure;
  try {
    const DataFilesNotUpdated failed = deps.downloadAll();
    deps.console.printLine("  Parsing data files.");
    deps.runScript();
    if (failed.empty()) {
      writeStampFile(directory, "last_update", stamp);
      deps.console.printLine("  Data files updated.");
      return;
    }
    failure = notUpdatedText(failed);
  } catch (...) {
    failure = failureText(std::current_exception());
  }
  deps.console.printLine("WARNING: Failed to update data files: " + failure);
  writeStampFile(directory, "last_update", "failed");
}

Timestamp dataFilesQuietUntil(const std::string& workingDirectory, Timestamp now) {
  const std::string directory = workingDirectory + "cache/data/";
  return std::max(youngUntil(checkStamp(directory + "last_update", now), now, kDataFilesFreshFor),
                  youngUntil(checkStamp(directory + "last_attempt", now), now, kDataFileAttemptsEvery));
}

void updateDataFilesIfDue(const GlobalRefStuff& global) {
  // One gate for the whole process: the start-up run and the run of every
  // request share it.
  static DataFileUpdateGate gate;
  const Services services = global.services;
  const std::string workingDirectory = global.workingDirectory;
  DataFileUpdateDeps deps{
      services.console, services.clock, workingDirectory,
      [services, workingDirectory] {
        return downloadAllDataFiles(dataFileSitesFromSettings(services.settings), networkDataFileFetcher(services),
                                    workingDirectory, services.console);
      },
      [services, workingDirectory] { run_update_datafiles_script(services.console, workingDirectory); }};
  runDataFileUpdateIfDue(deps, gate);
}

}  // namespace tarnwick
