// Parsing a log and uploading it to the fake maker's site: the page made of
// the site's reply, the form as the site receives it, and the results that
// are neither written nor sent.
#include "AscensionLog/ParseUpload.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "AscensionLog/LogFixtures.h"
#include "Util/Form.h"
#include "Util/Md5.h"
#include "fakes/OutsideHosts.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

// Forty characters long, all digits and lower-case letters; the cases below lengthen it, reverse
// it or change one character to probe what counts as an id.
const std::string kLogId = "0123456789abcdefghijklmnopqrstuvwxyz0a1b";  // the fake's id
// Name and ascension number match the default file name "Tester-12" in parse(), but nothing
// derives one from the other: a test that changes either must pass its own name.
const LogInfo kInfo{1234567, "Tester", 12, md5_hex("source of the key")};

class ParseUploadTest : public ::testing::Test, public testing::OutsideHosts {
 protected:
  // The body runs after the member initialisers, so dbPath is already set here although it is
  // declared further down.
  ParseUploadTest() { testing::makePageLoadDb(dbPath, "the log"); }

  std::string parse(LogParseResult result, const std::string& name = "Tester-12") {
    const LogToolsDeps deps{services, workDir, [&](Database& db) {
                              // Reading the marker through the handle given to the parser shows
                              // that it was opened on the log at dbPath; the reference capture is
                              // what carries it out to the test.
                              seenMarker = testing::pageLoadMarker(db);
                              return result;
                            }};
    return parseAndUploadLog(deps, dbPath, name);
  }

  std::string parsedFile(const std::string& name) const { return workDir + "logs/parsed/parsed-log-" + name + ".json"; }

  // The id appears four times and the site's address three times, so comparing the whole page
  // catches a slip in any one link.
  std::string uploadedPage(const std::string& id) const {
    const std::string base = hosts.baseUrl();
    return "<html><body><p>Log uploaded to server with ID: <tt>" + id + "</tt></p><p>Link to view log: <a href=\"" +
           base + "/brelm/viewlog?logid=" + id + "\">" + base + "/brelm/viewlog?logid=" + id +
           "</a></p><p>View simplified log: <a href=\"" + base + "/brelm/viewlog-forumpost?logid=" + id +
           "\">BBCode formatted for forum posting</a></p></body></html>";
  }

  std::string dbPath = tmp.path() + "scratch.sqlite3";
  std::string seenMarker;
};

TEST_F(ParseUploadTest, TheSitesReplyDecidesThePage) {
  struct Case {
    std::string reply;  // the fake's logid switch
    std::string page;
    std::string ret;  // the console line of the reply: quoted, no control byte
  };
  // A second id of the right form but a different value, so the "two" reply is ambiguous and has
  // to give the failure page.
  const std::string reversed(kLogId.rbegin(), kLogId.rend());
  // In "upper" the character at index 10, an "a", becomes "X"; the length stays 40, so only the
  // capital letter spoils the id. In "escape" the id follows control bytes directly instead of
  // starting a line and is still found, while the console shows those bytes by name.
  const Case cases[] = {
      {"one", uploadedPage(kLogId), "ret: \"stored\\nlogid: " + kLogId + "\\n\""},
      // 41 characters: the first 40 are the id
      {"long", uploadedPage(kLogId), "ret: \"logid: " + kLogId + "x\\n\""},
      {"two", std::string(kUploadFailedPage), "ret: \"logid: " + kLogId + "\\nlogid: " + reversed + "\\n\""},
      {"upper", std::string(kUploadFailedPage),
       "ret: \"logid: " + kLogId.substr(0, 10) + "X" + kLogId.substr(11) + "\\n\""},
      {"error", std::string(kUploadFailedPage), "ret: \"<html>upload failed</html>\""},
      {"escape", uploadedPage(kLogId), "ret: \"\\ESC]0;title\\a\\ESC[2Jlogid: " + kLogId + "\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    hosts.control("logid=" + c.reply);
    // The count of four lines below holds for one case only, so lines of the previous case must go
    // first.
    console.clear();
    // The text differs from case to case, so a file left over from the previous one cannot pass
    // the comparison below.
    const std::string json = "{\"reply\":\"" + c.reply + "\"}";
    EXPECT_EQ(parse({json, kInfo, std::nullopt}), c.page);
    EXPECT_EQ(seenMarker, "the log");
    // Written before the upload, replacing the file of the previous case.
    EXPECT_EQ(readFile(parsedFile("Tester-12")), json);
    const std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), 4u);
    // Only the start is compared; the text inside the parentheses is left open.
    EXPECT_EQ(lines[0].rfind("INFO: parsing log Tester-12 (", 0), 0u);
    EXPECT_EQ(lines[1], "INFO: parsed log Tester-12: " + std::to_string(json.size()) + " bytes in 0.0 s");
    EXPECT_EQ(lines[2], "log info: player id 1234567, character \"Tester\", ascension 12");
    EXPECT_EQ(lines[3], c.ret);
  }
}

TEST_F(ParseUploadTest, TheFormCarriesTheFieldsInOrderAndTheJsonBytesUnchanged) {
  // UTF-8 text (characters above U+00FF among them), a JSON escape, and a
  // character name that needs encoding in the form.
  const std::string json = "{\"zone\":\"\xE2\x82\xAC \xF0\x9F\x98\x80 caf\xC3\xA9\",\"e\":\"\\u20ac\"}";
  // The blank, "&" and "=" would split or alter the form fields if sent raw, and the negative id
  // checks that the sign survives.
  const LogInfo info{-42, "T\xC3\xA9st & x=1", 7, md5_hex("key")};
  EXPECT_EQ(parse({json, info, std::nullopt}, "T\xC3\xA9st & x=1-7"), uploadedPage(kLogId));
  EXPECT_EQ(readFile(parsedFile("T\xC3\xA9st & x=1-7")), json);

  // The whole list is compared, so a second request would fail here too.
  ASSERT_EQ(requestedPaths(), std::vector<std::string>{"/tarnwick/ascension-log"});
  const std::string request = hosts.requests().back();
  EXPECT_EQ(request.rfind("POST ", 0), 0u);
  EXPECT_NE(request.find("\r\nUser-Agent: tarnwick/3.9-davuzada\r\n"), std::string::npos);
  EXPECT_EQ(request.find("Cookie"), std::string::npos);
  // The body starts after the empty line that ends the headers; the 4 skips its two line ends.
  const FormParams form = formDecode(request.substr(request.find("\r\n\r\n") + 4));
  ASSERT_EQ(form.size(), 6u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"action", "store"}, {"playerid", "-42"}, {"secretkey", md5_hex("key")}, {"charactername", info.characterName},
      {"ascensionnumber", "7"}};
  // The first five fields are compared in order as plain text. The sixth is compressed, so it is
  // unpacked below instead of being compared byte for byte.
  EXPECT_EQ(FormParams(form.begin(), form.begin() + 5), expected);
  EXPECT_EQ(form[5].first, "base64gzippedjsonlog");
  // Undoing base64 and then gzip must give back the same bytes: the raw euro sign stays three
  // bytes and the escaped one stays six characters.
  EXPECT_EQ(testing::gunzipOf(testing::unbase64(form[5].second)), json);
  // The secret key never reaches the console.
  for (const std::string& line : console.lines()) EXPECT_EQ(line.find(md5_hex("key")), std::string::npos) << line;
}

TEST_F(ParseUploadTest, AResultThatCannotBeUploadedIsNeitherWrittenNorSent) {
  struct Case {
    const char* what;
    LogParseResult result;
    std::string page;
  };
  // The first case has valid JSON and lacks only the log info; the others have the info, so the
  // error text or the unreadable JSON alone must stop them. The Lua message also shows that
  // brackets and quotes are escaped for the page.
  const Case cases[] = {
      {"no log info", {"{\"a\":1}", std::nullopt, std::nullopt}, std::string(kNoAscensionTurnsPage)},
      {"lua error", {"", kInfo, "[string \"parselog\"]:3: <boom>"},
       "Log parsing error: [string &quot;parselog&quot;]:3: &lt;boom&gt;"},
      {"empty result", {"", kInfo, std::nullopt},
       "Log parsing error: the parsed log is not JSON: "},
      {"cut result", {"{\"a\":", kInfo, std::nullopt}, "Log parsing error: the parsed log is not JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string page = parse(c.result);
    // Only the beginning is compared, because the JSON reader's own message follows the fixed
    // text.
    EXPECT_EQ(page.substr(0, c.page.size()), c.page);
    // is_empty throws for a missing path, so the directory itself has to exist even when nothing
    // is written.
    EXPECT_TRUE(fs::is_empty(workDir + "logs/parsed"));
  }
  EXPECT_TRUE(hosts.requests().empty());
}

TEST_F(ParseUploadTest, TheParseReadsTheLogWithoutChangingIt) {
  const LogToolsDeps deps{services, workDir, [&](Database& db) {
                            // The write is tried from inside the parser, on the very handle it is
                            // given, and has to be refused there.
                            EXPECT_THROW(exec_db(console, db, "DELETE FROM pageloads;"), TarnwickException);
                            // An empty array is enough to be stored and sent: the parsed log has
                            // to be JSON, not necessarily an object.
                            return LogParseResult{"[]", kInfo, std::nullopt};
                          }};
  EXPECT_EQ(parseAndUploadLog(deps, dbPath, "Tester-12"), uploadedPage(kLogId));
  // Opened afresh, so the marker is read from the file and not from the handle used during the
  // parse.
  Database db(dbPath);
  EXPECT_EQ(testing::pageLoadMarker(db), "the log");
}

}  // namespace
}  // namespace tarnwick
