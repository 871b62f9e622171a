/*
 * Turns a page-load database into a parsed log, keeps a copy on disk, posts it to the maker's site
 * and gives back the page that reports the outcome. parseAndUploadLog drives the steps in a fixed
 * order: parse, check, save, post, read the reply. The check has to come before the post, because
 * upload reads the log information without testing that it is there. On the way out the JSON text
 * is compressed in memory and then encoded as Base64, so that it fits in an ordinary form field.
 */
#include "AscensionLog/ParseUpload.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "Brelm/Http/ApiStatus.h"
#include "Util/Database.h"
#include "Util/Files.h"
#include "Util/Html.h"
#include "Util/Identification.h"
#include "Util/Json.h"
#include "Util/Paths.h"
#include "Util/PrintedNotation.h"
#include "Util/Regex.h"
#include "Util/Sites.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

// One gzip member of the whole input (zlib writes the header and trailer).
std::string gzipBytes(std::string_view bytes) {
  z_stream stream{};
  // Window bits of 15 ask for the largest window, and the added 16 makes zlib wrap the data as
  // gzip instead of in its own format.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw InternalError("Cannot start gzip compression");
  // Releases zlib's internal state on return and on a throw from the loop. The stream is declared
  // earlier, so it still exists when deflateEnd runs.
  const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&stream, deflateEnd);
  std::string out;
  std::string buffer(1 << 16, '\0');
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // zlib counts input in unsigned ints: offer at most 1 GiB at once.
    const size_t step = std::min<size_t>(bytes.size(), size_t{1} << 30);
    // The cast is there for zlib's non-const input pointer; deflate only reads through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(step);
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    // Z_FINISH is passed once the step covers all that remains. The remainder only shrinks, so
    // later rounds keep passing it, as zlib demands. With 2.5 GiB of input the early rounds use
    // Z_NO_FLUSH; empty input starts with Z_FINISH and still yields a complete gzip member.
    rc = deflate(&stream, step == bytes.size() ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR only says that this call could make no progress, so the loop goes on with an
    // emptied buffer.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      throw InternalError("gzip compression failed (" + std::to_string(rc) + ")");
    // avail_in is what zlib left unread, so only the consumed part of the step is dropped and the
    // rest is offered again.
    bytes.remove_prefix(step - stream.avail_in);
    out.append(buffer.data(), buffer.size() - stream.avail_out);
  }
  return out;
}

// Each started group of 3 bytes gives 4 characters, and EVP_EncodeBlock also writes a terminating
// NUL. For 4 bytes the buffer is 4 * 2 + 1 = 9 long, the returned length is 8, and the resize cuts
// off the NUL.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(length));
  return out;
}

// The database is a local, so it is closed before the caller prints the result or writes the
// parsed log.
LogParseResult runParse(const LogToolsDeps& deps, const std::string& dbPath) {
  // The parse only reads the log.
  Database db(dbPath, Database::Access::ReadOnly);
  return deps.parseLog(db);
}

void printLogInfo(Console& console, const std::optional<LogInfo>& info) {
  if (!info) {
    console.printLine("log info: none");
    return;
  }
  console.printLine("log info: player id " + std::to_string(info->playerId) + ", character " +
                    quoteText(info->characterName) + ", ascension " + std::to_string(info->ascensionNumber));
}

// Why the result cannot be uploaded, or nothing when it can.
std::optional<std::string> parseProblem(const LogParseResult& result) {
  // The failure is tested first because log information can be present even after a failed run.
  if (result.failure) return "Log parsing error: " + htmlEscape(*result.failure);
  if (!result.logInfo) return std::string(kNoAscensionTurnsPage);
  try {
    // Only the exception matters here: the decoded value is dropped, and the original text is what
    // gets saved and posted.
    readJson(result.json);
  } catch (const JsonParseError& e) {
    return "Log parsing error: " + htmlEscape(std::string("the parsed log is not JSON: ") + e.what());
  }
  return std::nullopt;
}

void writeParsedLog(const std::string& workingDirectory, const std::string& name, const std::string& json) {
  const std::string directory = workingDirectory + "logs/parsed/";
  writeFileViaTemp(directory + checkFileNamePart("parsed-log-" + name + ".json"), directory, json);
}

// The result must hold log information; parseProblem has already turned away one without it.
std::string upload(const LogToolsDeps& deps, const std::string& site, const LogParseResult& result) {
  const LogInfo& info = *result.logInfo;
  const Params form{{"action", "store"},
                    {"playerid", std::to_string(info.playerId)},
                    {"secretkey", info.secretKey},
                    {"charactername", info.characterName},
                    {"ascensionnumber", std::to_string(info.ascensionNumber)},
                    {"base64gzippedjsonlog", base64Gzip(result.json)}};
  return simpleHTTPpost(program_user_agent(), parse_uri_or_fail(site + "/tarnwick/ascension-log"), form,
                        deps.services);
}

// The id goes into the markup unescaped, which relies on the caller's pattern letting through only
// digits and lower-case letters.
std::string uploadedPage(const std::string& site, const std::string& id) {
  const std::string view = site + "/brelm/viewlog?logid=" + id;
  const std::string forum = site + "/brelm/viewlog-forumpost?logid=" + id;
  return "<html><body><p>Log uploaded to server with ID: <tt>" + id + "</tt></p><p>Link to view log: <a href=\"" +
         view + "\">" + view + "</a></p><p>View simplified log: <a href=\"" + forum +
         "\">BBCode formatted for forum posting</a></p></body></html>";
}

}  // namespace

std::string base64Gzip(std::string_view bytes) { return base64(gzipBytes(bytes)); }

// A difference of 54.94 seconds gives "54.9".
std::string secondsText(Timestamp from, Timestamp to) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(to - from).count());
  return text;
}

// The added "/" gives a bare site a path before it is parsed. The port is appended with no
// separator, so its text has to bring its own colon.
std::string uploadHost(const Settings& settings) {
  const std::string site = siteBase(settings, kMakerSite);
  const std::optional<Uri> uri = parseAbsoluteUri(site + "/");
  if (!uri || !uri->authority || uri->authority->regName.empty()) return site;
  return uri->authority->regName + uri->authority->port;
}

std::string parseAndUploadLog(const LogToolsDeps& deps, const std::string& dbPath, const std::string& name) {
  Console& console = deps.services.console;
  Clock& clock = deps.services.clock;
  // file_size throws when the file is missing, so such a path fails before anything is printed or
  // opened.
  console.printLine("INFO: parsing log " + name + " (" + std::to_string(std::filesystem::file_size(dbPath)) +
                    " bytes)");
  const Timestamp start = clock.now();
  const LogParseResult result = runParse(deps, dbPath);
  console.printLine("INFO: parsed log " + name + ": " + std::to_string(result.json.size()) + " bytes in " +
                    secondsText(start, clock.now()) + " s");
  printLogInfo(console, result.logInfo);
  if (std::optional<std::string> problem = parseProblem(result)) return *problem;
  // Saved before the post, so a request that fails still leaves the parsed log on disk.
  writeParsedLog(deps.workingDirectory, name, result.json);
  const std::string site = siteBase(deps.services.settings, kMakerSite);
  const std::string reply = upload(deps, site, result);
  console.printLine("ret: " + quoteText(reply));
  // The groups hold only the captured part, so ids[0][0] is the bare id without "logid: ".
  const std::vector<MatchGroups> ids = match_groups("logid: ([0-9a-z]{40})", reply);
  if (ids.size() != 1) return std::string(kUploadFailedPage);
  return uploadedPage(site, ids[0][0]);
}

}  // namespace tarnwick
