// What parsing one ascension log gives: the parsed log as JSON text and the
// identity of its owner as the log-parsing script reported it. The script
// run itself (scripts/parselog.lua over one page-load database) is handed
// in as a LogParseRunner.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tarnwick {

class Database;

// The owner of a log, as the script reported it last.
struct LogInfo {
  int64_t playerId = 0;
  std::string characterName;
  int64_t ascensionNumber = 0;
  std::string secretKey;  // md5_hex of the key source the script gave
};

struct LogParseResult {
  // The script's result encoded as JSON text (empty when the script failed).
  std::string json;
  std::optional<LogInfo> logInfo;
  // Set when the script failed (a Lua error, or a result that has no JSON
  // form): the message to show.
  std::optional<std::string> failure;
};

// Runs the log-parsing script over the open page-load database. Failures
// that are not the script's own (a missing script file) are raised.
using LogParseRunner = std::function<LogParseResult(Database&)>;

}  // namespace tarnwick
