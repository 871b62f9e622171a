// The log list page "/custom-logs": the ascension logs in the page-load log
// directory (plain SQLite files and their bzip2 forms), and parsing and
// uploading the one the player picks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AscensionLog/ParseUpload.h"

namespace tarnwick {

inline constexpr std::string_view kPlainLogSuffix = ".ascension-log.sqlite3";
inline constexpr std::string_view kCompressedLogSuffix = ".ascension-log.sqlite3.bz2";

// One log file: character name + "-" + ascension number + a suffix.
struct LogEntry {
  std::string characterName;
  std::string number;  // decimal digits without leading zeros, of any size
  bool compressed = false;
  std::string fileName;  // as listed
  // The log's name on the page: character name + "-" + number.
  std::string logName() const { return characterName + "-" + number; }
};

// -1, 0 or 1 as the decimal numbers a and b (digits without leading zeros)
// compare.
int compareDecimal(std::string_view a, std::string_view b);

// The log files of the directory, sorted by character name (byte order) and,
// for one name, by ascension number descending; a plain and a compressed
// file of one log keep their listing order. A name counts when
// "^(.+)-([0-9]+)(.ascension-log.sqlite3|.ascension-log.sqlite3.bz2)$" gives
// one match whose third group is exactly one of the two suffixes; the
// character name takes as much as it can, so it may hold hyphens and digits.
// A directory that cannot be listed fails with the platform's error.
std::vector<LogEntry> listLogs(const std::string& directory);

// The list page: one row per character, a link per log ("which" and "pwd"
// percent-encoded, the name HTML-escaped), compressed logs in <small>. Under
// the page's first sentences it names the host a parsed log is uploaded to
// (HTML-escaped): "<p>The parsed log is uploaded to <tt>" + host +
// "</tt>.</p>".
std::string logListPage(const std::vector<LogEntry>& entries, const std::string& pwd, const std::string& uploadHost);

// customLogsPage with its parts handed in. Without `which`: the list page
// of the directory of kind "sqlite3 log". With it: `which` must equal the
// name of a listed log, else the page says there is no such log and no file
// is touched. The plain file of that log is parsed when there is one (it is
// removed only once a verified compressed copy exists), else the compressed
// one, through the scratch copy of withLogParseTempFile, with the console
// lines "processing " + the plain path or "processing compressed " + which,
// then "  parsing log", then parseAndUploadLog, then "log parsing done!".
std::string customLogsPageWith(const LogToolsDeps& deps, const std::optional<std::string>& which,
                               const std::string& pwd);

}  // namespace tarnwick
