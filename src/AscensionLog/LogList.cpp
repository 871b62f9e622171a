/*
 * Turns the file names of the log directory into LogEntry values and builds from them either the
 * list page or the result of parsing one log. listLogs sorts the names that entryOf accepts, and
 * logListPage depends on that order. customLogsPageWith lists the directory anew on each call; for
 * a chosen log it passes a scratch copy to parseAndUploadLog and returns the page that gives.
 */
#include "AscensionLog/LogList.h"

#include <algorithm>
#include <filesystem>

#include "Util/Files.h"
#include "Util/Form.h"
#include "Util/Html.h"
#include "Util/Paths.h"
#include "Util/Regex.h"

namespace tarnwick {
namespace {

// "007" gives "7" and "000" gives "0", so the result is never empty.
std::string withoutLeadingZeros(const std::string& digits) {
  const size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

std::optional<LogEntry> entryOf(const std::string& fileName) {
  const std::vector<MatchGroups> matches = match_groups(
      "^(.+)-([0-9]+)(.ascension-log.sqlite3|.ascension-log.sqlite3.bz2)$", fileName);
  if (matches.size() != 1 || matches[0].size() != 3) return std::nullopt;
  const MatchGroups& groups = matches[0];
  // The dots in the pattern match other characters too, so a name ending in
  // "-7xascension-log.sqlite3" gets this far and is dropped here.
  if (groups[2] != kPlainLogSuffix && groups[2] != kCompressedLogSuffix) return std::nullopt;
  // fileName keeps the digits as listed: "Ann-007.ascension-log.sqlite3" has number "7", but its
  // path still needs the "007".
  return LogEntry{groups[0], withoutLeadingZeros(groups[1]), groups[2] == kCompressedLogSuffix, fileName};
}

// The query values are percent-encoded with every byte but letters, digits
// and - . _ ~ escaped (a blank as "%20"), so that no name can end the
// value, the link or the attribute.
std::string logLink(const LogEntry& entry, const std::string& pwd) {
  std::string link = "<a href=\"custom-logs?which=";
  appendPercentEncoded(link, entry.logName(), kUnreservedMarks, Blank::Escaped);
  link += "&pwd=";
  appendPercentEncoded(link, pwd, kUnreservedMarks, Blank::Escaped);
  link += "\">" + entry.number + "</a>";
  return entry.compressed ? "<small>" + link + "</small>" : link;
}

std::string noSuchLogPage(const std::string& which) {
  return "<html><body><p>There is no log named <tt>" + htmlEscape(which) + "</tt>.</p></body></html>";
}

}  // namespace

int compareDecimal(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger: "10" is above "9", though as text it
  // sorts before it. Digits are never converted, so no size overflows.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int order = a.compare(b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

std::vector<LogEntry> listLogs(const std::string& directory) {
  std::vector<LogEntry> entries;
  for (const auto& item : std::filesystem::directory_iterator(directory))
    if (std::optional<LogEntry> entry = entryOf(item.path().filename().string())) entries.push_back(*entry);
  std::stable_sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) {
    if (a.characterName != b.characterName) return a.characterName < b.characterName;
    return compareDecimal(a.number, b.number) > 0;
  });
  return entries;
}

std::string logListPage(const std::vector<LogEntry>& entries, const std::string& pwd, const std::string& uploadHost) {
  std::string rows;
  // The inner loop advances i by at least one entry per row. Entries of one name must be adjacent,
  // or that character would get several rows.
  for (size_t i = 0; i < entries.size();) {
    const std::string& name = entries[i].characterName;
    std::string links;
    for (; i < entries.size() && entries[i].characterName == name; ++i)
      links += (links.empty() ? "" : ", ") + logLink(entries[i], pwd);
    rows += "<tr><td>" + htmlEscape(name) + "</td><td>" + links + "</td></tr>\n";
  }
  return "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and "
         "features are still being developed.<p>The parsed log is uploaded to <tt>" +
         htmlEscape(uploadHost) + "</tt>.</p><table>\n" + rows + "</table></body></html>";
}

std::string customLogsPageWith(const LogToolsDeps& deps, const std::optional<std::string>& which,
                               const std::string& pwd) {
  const std::string directory = get_directory_path(deps.services.settings, "sqlite3 log");
  const std::vector<LogEntry> entries = listLogs(directory);
  if (!which) return logListPage(entries, pwd, uploadHost(deps.services.settings));

  const LogEntry* chosen = nullptr;
  // Several files can share a log name, such as a plain and a compressed one, or "-7" and "-007".
  // A plain file replaces a compressed one in either order, and the first plain one stays.
  for (const LogEntry& entry : entries)
    if (entry.logName() == *which && (!chosen || chosen->compressed)) chosen = &entry;
  if (!chosen) return noSuchLogPage(*which);

  Console& console = deps.services.console;
  const std::string path = directory + chosen->fileName;
  console.printLine(chosen->compressed ? "processing compressed " + *which : "processing " + path);
  const std::string scratch = withLogParseTempFile(path, chosen->compressed, deps.workingDirectory);
  console.printLine("  parsing log");
  std::string page = parseAndUploadLog(deps, scratch, *which);
  console.printLine("log parsing done!");
  return page;
}

}  // namespace tarnwick
