// Parsing one ascension log and uploading the parsed log to the maker's
// site, giving the page that shows the outcome.
#pragma once

#include <string>
#include <string_view>

#include "AscensionLog/LogParse.h"
#include "Records/Records.h"

namespace tarnwick {

// What the log list page and the upload use.
struct LogToolsDeps {
  Services services;             // console; settings for the log directory, the maker's site, time limits
  std::string workingDirectory;  // "" or ending in "/"
  LogParseRunner parseLog;
};

inline constexpr std::string_view kNoAscensionTurnsPage = "Log parsing error: No ascension turns found";
inline constexpr std::string_view kUploadFailedPage = "??? Failed to upload parsed log ???";

// The gzip stream (zlib, default level, no name, no time) of the bytes,
// encoded in Base64 on one line: the upload's base64gzippedjsonlog.
std::string base64Gzip(std::string_view bytes);

// Parses the page-load database at dbPath and uploads the result as the log
// `name` (character name + "-" + ascension number):
//  1. Prints "INFO: parsing log " + name + " (" + the database's size +
//     " bytes)"; opens the database for reading only, runs deps.parseLog
//     over it, closes it, and prints "INFO: parsed log " + name + ": " +
//     the JSON's size + " bytes in " + secondsText + " s", then the log
//     information (never the secret key) or that there is none.
//  2. A failed parse, and a result that does not read as JSON, give
//     "Log parsing error: " + the message (HTML-escaped); no log
//     information gives kNoAscensionTurnsPage. In these cases nothing is
//     written or sent.
//  3. Writes workingDirectory + "logs/parsed/parsed-log-" + name + ".json"
//     with the JSON bytes (replacing an existing file in one step), then
//     posts the form action, playerid, secretkey, charactername,
//     ascensionnumber, base64gzippedjsonlog to the maker's site +
//     "/tarnwick/ascension-log", and prints "ret: " + the reply quoted
//     (quoteText), so no byte of it can steer the terminal.
//  4. Exactly one "logid: " + 40 digits or lower-case letters in the reply
//     gives the page with that id and the links to view it; none or more
//     give kUploadFailedPage.
// Failures to open the database, of the runner, of the write and of the
// request pass to the caller.
std::string parseAndUploadLog(const LogToolsDeps& deps, const std::string& dbPath, const std::string& name);

// The seconds from `from` to `to` with one decimal, for the progress lines
// of long work ("54.9").
std::string secondsText(Timestamp from, Timestamp to);

// The host (with its port, when it names one) of the maker's site, where a
// parsed log is uploaded; the whole setting when it names no host.
std::string uploadHost(const Settings& settings);

}  // namespace tarnwick
