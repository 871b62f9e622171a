// The batch scripts inside the running program with the default scripts,
// against one fake standing for the game server and every outside host: the
// start-up data-file update runs while pages are served and then feeds the
// data-file functions, and "/custom-logs" parses the log of this ascension
// with parselog.lua and uploads it.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "AscensionLog/LogFixtures.h"
#include "Util/Form.h"
#include "Util/Json.h"
#include "fakes/FakeServer.h"
#include "proxy/ProgramRun.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::requestTo;

TEST(BatchScriptsProgram, StartUpUpdateWhilePagesAreServedThenALogIsParsedAndUploaded) {
  testing::FakeServer fake{std::nullopt, "fake_outside_hosts.py"};
  fake.control("account=tester:d41d8cd98f00b204e9800998ecf8427e");  // the empty password
  fake.control(formEncode({{"status", R"({"status":{"playerid":"1234567","name":"Tester","turnsplayed":"123",)"
                                      R"("ascensions":4,"daysthisrun":"2","pwd":"abc123"},"inventory":{}})"}}));
  // The start-up update stops in its first download until released.
  fake.control("hold=/p/dunmarsh/code/src/data/classskills.txt");

  testing::ProgramTree tree(true, false);
  tree.copyDefaultScripts();
  fs::remove(tree.resources() + "cache/data/last_update");  // an update is due
  // A log of an earlier ascension, compressed after the login.
  const std::string earlier = tree.baseDirectory() + "logs/raw/Tester-4.ascension-log.sqlite3";
  fs::create_directories(tree.baseDirectory() + "logs/raw");
  std::ofstream(earlier, std::ios::binary) << std::string(50000, 'x');
  // printer.lua tells whether the data-file functions find their files.
  std::ofstream(tree.resources() + "scripts/printer.lua", std::ios::trunc)
      << "return function(r) return r.text .. '|' .. tostring(pcall(get_pulverize_groups)) end\n";
  const std::string site = fake.baseUrl();
  testing::RunningProgram program(tree, {},
                                  {{"TARNWICK_PORT", "0"},
                                   {"TARNWICK_SERVER", site + "/"},
                                   {"TARNWICK_SITE", site},
                                   {"TARNWICK_USERSCRIPT_SITE", site},
                                   {"TARNWICK_FAXBOT_SITE", site},
                                   {"TARNWICK_DATA_REPOSITORY", site},
                                   {"TARNWICK_NETWORK_TIMEOUT", "150"}});
  const int port = program.listeningPort();
  fake.control("waitheld=1");

  const std::string login =
      requestTo(port, "POST /login.php HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n",
                "loginname=tester&password=");
  ASSERT_THAT(login, HasSubstr("Set-Cookie: PHPSESSID=sess1;"));
  const std::string cookie = "Cookie: PHPSESSID=sess1; appserver=www1\r\n";
  EXPECT_THAT(requestTo(port, "GET /main.php HTTP/1.1\r\n" + cookie), HasSubstr("\r\n\r\nmain page|false"));

  ASSERT_TRUE(program.waitForOutputLine("INFO: compression ok, removing file " + earlier));
  fake.control("release=1");
  ASSERT_TRUE(program.waitForOutputLine("  Data files updated.")) << ::testing::PrintToString(program.outputLines());
  EXPECT_THAT(requestTo(port, "GET /main.php HTTP/1.1\r\n" + cookie), HasSubstr("\r\n\r\nmain page|true"));

  const std::string list = requestTo(port, "GET /custom-logs?pwd=abc123 HTTP/1.1\r\n" + cookie);
  EXPECT_THAT(list, HasSubstr("<tr><td>Tester</td><td><a href=\"custom-logs?which=Tester-5&pwd=abc123\">5</a>, "));
  EXPECT_THAT(list, HasSubstr("still being developed.<p>The parsed log is uploaded to <tt>" +
                              site.substr(std::string("http://").size()) + "</tt>.</p><table>"));
  EXPECT_THAT(requestTo(port, "GET /custom-logs?which=Tester-5&pwd=abc123 HTTP/1.1\r\n" + cookie),
              HasSubstr("Log uploaded to server with ID: <tt>0123456789abcdefghijklmnopqrstuvwxyz0a1b</tt>"));

  // The site got the parsed log as it was written.
  const std::string parsed = testing::readFile(tree.resources() + "logs/parsed/parsed-log-Tester-5.json");
  const JsonValue turns = readJson(parsed);
  ASSERT_FALSE(turns.asArray().empty());
  EXPECT_EQ(turns.asArray()[0].member("path")->asString(), "/main.php");
  std::optional<FormParams> upload;
  for (const std::string& received : fake.requests())
    if (received.rfind("POST ", 0) == 0 && received.find("/tarnwick/ascension-log HTTP/1.1\r\n") != std::string::npos)
      upload = formDecode(received.substr(received.find("\r\n\r\n") + 4));
  ASSERT_TRUE(upload);
  ASSERT_EQ(upload->size(), 6u);
  EXPECT_EQ((*upload)[1], (std::pair<std::string, std::string>{"playerid", "1234567"}));
  EXPECT_EQ((*upload)[4], (std::pair<std::string, std::string>{"ascensionnumber", "5"}));
  EXPECT_EQ(testing::gunzipOf(testing::unbase64((*upload)[5].second)), parsed);

  program.terminate();
  const std::vector<std::string> lines = program.outputLines();
  EXPECT_THAT(lines, Contains("INFO: Updating data files..."));
  EXPECT_THAT(lines, Contains("  Parsing data files."));
  EXPECT_THAT(lines, Contains("log parsing done!"));
  // Progress of the long work: the compression, then the parse.
  using ::testing::MatchesRegex;
  EXPECT_THAT(lines, Contains("INFO: Tester-4.ascension-log.sqlite3: 50000 bytes to compress"));
  EXPECT_THAT(lines, Contains(MatchesRegex(
                         "INFO: Tester-4\\.ascension-log\\.sqlite3: compressed to [0-9]+ bytes in [0-9]+\\.[0-9] s")));
  EXPECT_THAT(lines, Contains(MatchesRegex("INFO: parsing log Tester-5 \\([0-9]+ bytes\\)")));
  EXPECT_THAT(lines, Contains(MatchesRegex("INFO: parsed log Tester-5: [0-9]+ bytes in [0-9]+\\.[0-9] s")));
}

}  // namespace
}  // namespace tarnwick
