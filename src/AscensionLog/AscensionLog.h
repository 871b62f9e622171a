// The ascension-log tools as the pipeline calls them: the log list page
// (and parsing and uploading one log), and compressing old logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Records/Records.h"

namespace tarnwick {

// "/custom-logs": without `which` the HTML list of the character's logs,
// each linking back with "which" and "pwd"; with it (the name of a listed
// log, else a page saying there is no such log), parses and uploads that
// log and gives the result page. See customLogsPageWith (LogList.h).
std::string customLogsPage(const RefType& ref, const std::optional<std::string>& which, const std::string& pwd);

// Compresses the page-load databases of ascensions 1 to ascensionNumber - 1
// of the character with bzip2, verified, removing each plain file only when
// its compressed copy checks out. Runs in the caller's thread; a second
// pass waits for the one running. See compressOldLogsWith (Compress.h).
void compressOldLogs(const RefType& ref, const std::string& characterName, int64_t ascensionNumber);

}  // namespace tarnwick
