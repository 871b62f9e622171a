// The log list page over a fixture directory, and parsing the log the
// player picks (only a listed one).
#include "AscensionLog/LogList.h"

#include "AscensionLog/AscensionLog.h"
#include "Util/UtilTypes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "AscensionLog/LogFixtures.h"
#include "Logging/PageLoadLog.h"
#include "Util/CurrentDirectory.h"
#include "Util/Form.h"
#include "Util/Json.h"
#include "Util/Md5.h"
#include "fakes/OutsideHosts.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The page's head, naming the host a parsed log is uploaded to.
std::string header(const std::string& host) {
  // The host goes in as it is given, so a caller has to pass it already escaped for HTML.
  return "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and features "
         "are still being developed.<p>The parsed log is uploaded to <tt>" +
         host + "</tt>.</p><table>\n";
}

// The temporary directory, work directory, settings, services, console and fake hosts used below
// are inherited. The tests put logs into logDir, ask for a page through page(), and then look at
// the text, the console, the marker in parsed and the files or requests left behind.
class LogListTest : public ::testing::Test, public testing::OutsideHosts {
 protected:
  // The base classes are built before this initializer runs, so tmp is ready. The trailing slash
  // matters because file names are appended directly.
  std::string logDir = tmp.path() + "base/logs/raw/";

  LogListTest() { fs::create_directories(logDir); }

  // A plain log whose page-load database holds the marker "plain <name>",
  // and/or its compressed form holding "compressed <name>".
  void addLog(const std::string& name, bool plain, bool compressed) {
    // The two forms carry different markers, so a test can tell from the marker which file was
    // really read.
    const std::string path = logDir + name + ".ascension-log.sqlite3";
    if (plain) testing::makePageLoadDb(path, "plain " + name);
    if (compressed) {
      const std::string scratch = tmp.file("make.sqlite3");
      testing::makePageLoadDb(scratch, "compressed " + name);
      testing::putFile(path + ".bz2", testing::bzip2Of(testing::readFile(scratch)));
      // Removed so that the next compressed log starts from a new database; a second row in this
      // one would turn its marker into "?".
      fs::remove(scratch);
    }
  }

  // No name asks for the list, a name asks for that log to be parsed. The default password
  // contains "&", so a link that fails to percent-encode it does not match the expected "p%26w".
  std::string page(const std::optional<std::string>& which, const std::string& pwd = "p&w") {
    // Cleared first, so an empty value afterwards means that the runner was not called.
    parsed.clear();
    // The runner takes the place of the Lua script: it records the marker of the database it is
    // handed and reports success with the two-byte JSON "{}".
    const LogToolsDeps deps{services, workDir, [&](Database& db) {
                              parsed = testing::pageLoadMarker(db);
                              return LogParseResult{"{}", LogInfo{1, "x", 1, "k"}, std::nullopt};
                            }};
    return customLogsPageWith(deps, which, pwd);
  }

  std::string parsed;  // the marker of the database the runner was given
  const std::string kHeader = header(hosts.baseUrl().substr(std::string("http://").size()));
};

TEST_F(LogListTest, ListsTheLogsByNameAndNumber) {
  // An empty directory still gives a whole page, with a table that has no rows.
  EXPECT_EQ(page(std::nullopt), kHeader + "</table></body></html>");
  // The names try the parsing and the escaping. "A-1-2" splits at its last hyphen into the
  // character "A-1" and number 2, while the others bring characters that need escaping in HTML, in
  // a URL or in both.
  for (const char* name : {"Zed-2", "Zed-10", "A-1-2", "a b#c?d-1", "<b>&\"x'-3"}) addLog(name, true, false);
  addLog("Zed-9", false, true);
  addLog("Al-5", true, true);
  // Leading zeros are dropped in the list: this log appears as 7 and its link says "Zed-7".
  addLog("Zed-007", true, false);
  // Not logs.
  for (const char* foreign : {"Zed-2.ascension-log.sqlite3-journal", "Zed.ascension-log.sqlite3", "notes.txt",
                              "Zed-3Xascension-log.sqlite3", "Zed-4.ascension-log.sqlite3.bz2.partial",
                              "-5.ascension-log.sqlite3"})
    testing::putFile(logDir + foreign, "x");

  // Both files of one log share this link, and only the small type marks the compressed one. The
  // password's "&" is encoded while the one that separates the parameters is not.
  const std::string al5 = "<a href=\"custom-logs?which=Al-5&pwd=p%26w\">5</a>";
  // Characters are sorted by their bytes: "<" comes before "A", "A-1" before "Al" because "-" is
  // below "l", and lower case "a b#c?d" follows "Zed". Numbers go down by value, so 10 stands
  // before 9, which sorting as text would not give. In listLogs the entries of the first two
  // characters fill indexes 0 and 1, so index 2 is the first of Al's two files.
  EXPECT_EQ(page(std::nullopt),
            kHeader +
                "<tr><td>&lt;b&gt;&amp;&quot;x&#39;</td><td><a href=\"custom-logs?which=%3Cb%3E%26%22x%27-3&pwd=p%26w\">"
                "3</a></td></tr>\n"
                "<tr><td>A-1</td><td><a href=\"custom-logs?which=A-1-2&pwd=p%26w\">2</a></td></tr>\n"
                "<tr><td>Al</td><td>" +
                // Listing order decides between the two files of one log.
                (listLogs(logDir)[2].compressed ? "<small>" + al5 + "</small>, " + al5
                                                : al5 + ", <small>" + al5 + "</small>") +
                "</td></tr>\n"
                "<tr><td>Zed</td><td><a href=\"custom-logs?which=Zed-10&pwd=p%26w\">10</a>, "
                "<small><a href=\"custom-logs?which=Zed-9&pwd=p%26w\">9</a></small>, "
                "<a href=\"custom-logs?which=Zed-7&pwd=p%26w\">7</a>, "
                "<a href=\"custom-logs?which=Zed-2&pwd=p%26w\">2</a></td></tr>\n"
                "<tr><td>a b#c?d</td><td><a href=\"custom-logs?which=a%20b%23c%3Fd-1&pwd=p%26w\">1</a></td></tr>\n"
                "</table></body></html>");
}

TEST_F(LogListTest, NamesTheHostAParsedLogIsUploadedTo) {
  struct Case {
    std::string site;
    std::string shown;
  };
  // The scheme and the trailing slash are dropped while a port stays.
  const Case cases[] = {
      {"http://www.tarnwick.example/", "www.tarnwick.example"},
      {"https://logs.example:8443", "logs.example:8443"},
      {"http://a<b>&\"c'", "http://a&lt;b&gt;&amp;&quot;c&#39;"},  // no host: the whole setting, escaped
  };
  for (const Case& c : cases) {
    // The setting changes between pages of the same fixture, so the page has to read it afresh on
    // each call.
    settings.set("TARNWICK_SITE", c.site);
    EXPECT_EQ(page(std::nullopt), header(c.shown) + "</table></body></html>") << c.site;
  }
}

TEST_F(LogListTest, ParsesOnlyALogOfTheList) {
  // The same four logs serve both halves of the test. The refused names have to come first,
  // because a successful parse leaves its temporary file in cache/files, which the first half
  // requires to be empty.
  addLog("Zed-2", true, false);
  addLog("Zed-9", false, true);
  addLog("Al-5", true, true);
  addLog("Zed-007", true, false);
  // A name has to match a listed log in the form its link uses. Paths that lead to an existing
  // file are refused, and so are "Zed-02", though its number equals 2, a full file name and a name
  // without a number.
  for (const std::string which : {"../Zed-2", "Zed-2/../Zed-2", "Zed-02", "Zed-2.ascension-log.sqlite3", "Nobody-1",
                                  "", "Zed", "<i>-1"}) {
    SCOPED_TRACE(which);
    console.clear();
    const std::string text = page(which);
    EXPECT_NE(text.find("There is no log named"), std::string::npos);
    // The answer may repeat the name that was asked for, so the markup in "<i>-1" must not come
    // through unescaped.
    EXPECT_EQ(text.find("<i>"), std::string::npos);
    // A refusal happens before any work: nothing is printed, the runner is not called and no file
    // is copied into the cache.
    EXPECT_TRUE(console.lines().empty());
    EXPECT_TRUE(parsed.empty());
    EXPECT_TRUE(fs::is_empty(workDir + "cache/files"));
  }
  struct Case {
    std::string which;
    std::string processing;  // the first console line
    std::string parsed;
  };
  // The first console line tells which file was chosen. A plain log is named by its path and a
  // compressed one by its log name; "Zed-7" finds the file whose name has the zeros.
  const Case cases[] = {
      {"Zed-2", "processing " + logDir + "Zed-2.ascension-log.sqlite3", "plain Zed-2"},
      {"Zed-9", "processing compressed Zed-9", "compressed Zed-9"},
      // Both forms: the plain one, which stays until a verified copy exists.
      {"Al-5", "processing " + logDir + "Al-5.ascension-log.sqlite3", "plain Al-5"},
      {"Zed-7", "processing " + logDir + "Zed-007.ascension-log.sqlite3", "plain Zed-007"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which);
    console.clear();
    EXPECT_NE(page(c.which).find("Log uploaded to server with ID"), std::string::npos);
    EXPECT_EQ(parsed, c.parsed);
    const Lines lines = console.lines();
    // Seven lines are required, but the two at indexes 4 and 5 are not compared.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], c.processing);
    EXPECT_EQ(lines[1], "  parsing log");
    // The size is that of the temporary copy, which is still there after the page returns.
    EXPECT_EQ(lines[2], "INFO: parsing log " + c.which + " (" +
                            std::to_string(fs::file_size(workDir + "cache/files/temp-logparse-file.sqlite3")) +
                            " bytes)");
    // The 2 bytes are the "{}" from the runner in page().
    EXPECT_EQ(lines[3], "INFO: parsed log " + c.which + ": 2 bytes in 0.0 s");
    EXPECT_EQ(lines[6], "log parsing done!");
    EXPECT_TRUE(fs::exists(workDir + "logs/parsed/parsed-log-" + c.which + ".json"));
  }
}

// The production entry with the default parselog.lua: a log without a
// stored status names no owner and nothing is sent; a log with statuses is
// uploaded exactly as it was parsed.
TEST_F(LogListTest, ProductionPageParsesWithTheDefaultScriptAndUploads) {
  // This entry takes no runner, so it needs the real script on disk. It is copied under the work
  // directory, which is also made the current one.
  fs::create_directories(workDir + "scripts");
  fs::copy_file(std::string(TARNWICK_SOURCE_DIR) + "/scripts/parselog.lua", workDir + "scripts/parselog.lua");
  const testing::CurrentDirectory inWorkDir(workDir);
  RefType ref;
  ref.globalStuff = std::make_shared<GlobalRefStuff>(nullptr, nullptr, nullptr, nullptr, "key", nullptr, services,
                                                     workDir);
  // The one row of this database has no statusafter, so no owner can be found and the page stops
  // before sending a request.
  addLog("Zed-2", true, false);
  EXPECT_EQ(customLogsPage(ref, "Zed-2", "pwd"), kNoAscensionTurnsPage);
  EXPECT_TRUE(hosts.requests().empty());

  // Three pages of the fifth ascension, the second without a status.
  const auto status = [](const std::string& turns) {
    // Only the turn count varies between pages. The status says 4 ascensions, while the log's name
    // and the uploaded ascensionnumber say 5.
    return R"({"status":{"playerid":"1234567","name":"Tester","turnsplayed":")" + turns +
           R"(","ascensions":4,"pwd":"form-token"},"inventory":{}})";
  };
  {
    // The block ends the connection before the page opens the log.
    Database db(logDir + "Tester-5.ascension-log.sqlite3");
    exec_db(console, db, kPageloadsTableStatement);
    const std::string insert =
        "INSERT INTO pageloads(time, sessionid, requestedurl, retrievedurl, statusafter) VALUES('t', 's', ?, ?, ?);";
    // The rows are numbered 1 to 3. Row 2 has no status and gives no turn, so the parsed log is
    // expected to hold rows 1 and 3; the path of row 3 is expected without the host of its
    // requested address.
    exec_db(console, db, insert, {"/main.php", "/main.php", status("100")});
    exec_db(console, db, insert, {"/fight.php?action=attack", "/fight.php", std::nullopt});
    exec_db(console, db, insert, {"http://h/fight.php", "/fight.php", status("101")});
  }
  const std::string logId = "0123456789abcdefghijklmnopqrstuvwxyz0a1b";  // the fake's
  EXPECT_NE(customLogsPage(ref, "Tester-5", "pwd").find("Log uploaded to server with ID: <tt>" + logId + "</tt>"),
            std::string::npos);

  // Read from disk so that it can be compared byte for byte with what was sent.
  const std::string parsedLog = testing::readFile(workDir + "logs/parsed/parsed-log-Tester-5.json");
  const JsonValue turns = readJson(parsedLog);
  ASSERT_EQ(turns.asArray().size(), 2u);
  const std::pair<const char*, const char*> expected[] = {{"1", "/main.php"}, {"3", "/fight.php"}};
  for (size_t i = 0; i < 2; ++i) {
    const JsonValue& turn = turns.asArray()[i];
    EXPECT_EQ(jsonNumberText(*turn.member("row")), expected[i].first);
    EXPECT_EQ(turn.member("path")->asString(), expected[i].second);
    EXPECT_EQ(jsonNumberText(*turn.member("turns")), i == 0 ? "100" : "101");
  }

  // Exactly one request in total, which also shows that the log without an owner sent none.
  ASSERT_EQ(requestedPaths(), std::vector<std::string>{"/tarnwick/ascension-log"});
  const std::string request = hosts.requests().back();
  // The request is kept as raw HTTP text; the form starts four characters after the start of the
  // blank line's "\r\n\r\n".
  const FormParams form = formDecode(request.substr(request.find("\r\n\r\n") + 4));
  ASSERT_EQ(form.size(), 6u);
  // The file holds the source of the key, 32 bytes, and only its MD5 is sent.
  const std::string keySource = testing::readFile(workDir + "logs/parsed/upload-key");
  EXPECT_EQ(keySource.size(), 32u);
  const std::vector<std::pair<std::string, std::string>> fields = {{"action", "store"},
                                                                   {"playerid", "1234567"},
                                                                   {"secretkey", md5_hex(keySource)},
                                                                   {"charactername", "Tester"},
                                                                   {"ascensionnumber", "5"}};
  // The first five fields are compared in this order. The sixth is the parsed log, and undoing
  // Base64 and then gzip must give back the file on disk.
  EXPECT_EQ(FormParams(form.begin(), form.begin() + 5), fields);
  EXPECT_EQ(testing::gunzipOf(testing::unbase64(form[5].second)), parsedLog);

  // The key stays the same for the next upload.
  customLogsPage(ref, "Tester-5", "pwd");
  const std::string again = hosts.requests().back();
  // Index 2 is the secretkey field. It matches only if the second upload used the stored source
  // instead of making a new one.
  EXPECT_EQ(formDecode(again.substr(again.find("\r\n\r\n") + 4))[2].second, md5_hex(keySource));
}

}  // namespace
}  // namespace tarnwick
