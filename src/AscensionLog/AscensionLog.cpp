/*
 * Takes the console, clock, settings and working directory from the caller's global state and
 * hands them to customLogsPageWith and compressOldLogsWith, which do the work.
 */
#include "AscensionLog/AscensionLog.h"

#include "AscensionLog/Compress.h"
#include "AscensionLog/LogList.h"
#include "AscensionLog/LogParseScript.h"

namespace tarnwick {

std::string customLogsPage(const RefType& ref, const std::optional<std::string>& which, const std::string& pwd) {
  const GlobalRefStuff& global = *ref.globalStuff;
  Console& console = global.services.console;
  const std::string workingDirectory = global.workingDirectory;
  // Holds the console by reference but its own copy of the directory, so it must not outlive the
  // services.
  const LogParseRunner parse = [&console, workingDirectory](Database& db) {
    return run_parselog_script(console, db, workingDirectory);
  };
  return customLogsPageWith(LogToolsDeps{global.services, workingDirectory, parse}, which, pwd);
}

void compressOldLogs(const RefType& ref, const std::string& characterName, int64_t ascensionNumber) {
  const Services& services = ref.globalStuff->services;
  compressOldLogsWith(CompressDeps{services.console, services.clock, services.settings, nullptr}, characterName,
                      ascensionNumber);
}

}  // namespace tarnwick
