#include "AscensionLog/AscensionLog.h"

#include "AscensionLog/Compress.h"
#include "AscensionLog/LogList.h"
#include "Brelm/UtilTypes.h"

namespace tarnwick {
namespace {

// Stands in for the log-parsing script host until it exists: every parse
// fails with a clear InternalError, which passes to the dispatcher.
LogParseResult parseLogWithoutHost(Database&) {
  throw InternalError("the log-parsing script host is not built yet");
}

}  // namespace

std::string customLogsPage(const RefType& ref, const std::optional<std::string>& which, const std::string& pwd) {
  const GlobalRefStuff& global = *ref.globalStuff;
  return customLogsPageWith(LogToolsDeps{global.services, global.workingDirectory, parseLogWithoutHost}, which, pwd);
}

void compressOldLogs(const RefType& ref, const std::string& characterName, int64_t ascensionNumber) {
  const Services& services = ref.globalStuff->services;
  compressOldLogsWith(CompressDeps{services.console, services.clock, services.settings, nullptr}, characterName,
                      ascensionNumber);
}

}  // namespace tarnwick
