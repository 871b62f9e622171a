// The page road inside the running program with the default scripts, against
// the fake game server: the browser's login hands on the game's redirect and
// cookies, and the pages and chat of the new session come through every
// script stage unchanged.
#include <gmock/gmock.h>

#include "fakes/FakeServer.h"
#include "faults/FaultRun.h"
#include "proxy/ProgramRun.h"

namespace tarnwick {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::requestTo;
using ::testing::StartsWith;

const std::string kSafetyHead =
    "X-Frame-Options: SAMEORIGIN\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: same-origin\r\n";

TEST(ProgramRoad, LoginAndChatThroughTheRunningProgram) {
  testing::FakeServer fake;
  fake.control("account=tester:d41d8cd98f00b204e9800998ecf8427e");  // the empty password
  testing::ProgramTree tree(true, false);
  tree.copyDefaultScripts();
  testing::RunningProgram program(tree, {}, {{"TARNWICK_PORT", "0"}, {"TARNWICK_SERVER", fake.baseUrl() + "/"}});
  const int port = program.listeningPort();

  const std::string login = requestTo(port,
                                      "POST /login.php HTTP/1.1\r\nCookie: PHPSESSID=before\r\n"
                                      "Content-Type: application/x-www-form-urlencoded\r\n",
                                      "loginname=tester&password=");
  EXPECT_THAT(login, StartsWith("HTTP/1.1 302 \r\nLocation: /main.php\r\n"
                                "Set-Cookie: PHPSESSID=sess1; path=/; httponly\r\n"
                                "Set-Cookie: appserver=www1; path=/\r\n"
                                "Content-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n" +
                                kSafetyHead + "\r\n"));

  const std::string cookie = "Cookie: PHPSESSID=sess1; appserver=www1\r\n";
  const std::string head =
      "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n" + kSafetyHead + "\r\n";
  EXPECT_EQ(requestTo(port, "GET /main.php HTTP/1.1\r\n" + cookie), head + "main page");
  const std::string bytes("<html><body>\0caf\xe9 \xff\x80<div style='overflow: auto'><center><table><tr><td>\0"
                          "</td></tr></table></center></div></body></html>",
                          20 + 42 + 57);
  EXPECT_EQ(requestTo(port, "GET /bytes.php HTTP/1.1\r\n" + cookie), head + bytes);

  const std::string chat =
      requestTo(port, "GET /newchatmessages.php?lasttime=0 HTTP/1.1\r\nCookie: PHPSESSID=sess1; appserver=www1\r\n");
  EXPECT_THAT(chat, StartsWith("HTTP/1.1 200 \r\nContent-Type: application/json; charset=UTF-8\r\n"));
  EXPECT_THAT(chat, HasSubstr("\"msg\":\"hello\""));

  program.terminate();
  const std::vector<std::string> lines = program.outputLines();
  EXPECT_THAT(lines, Contains("Logging in..."));
  EXPECT_THAT(lines, Contains("INFO: Logging in as Tester (ascension 5)"));
  EXPECT_THAT(lines, Contains("  old_cookie = Just \"PHPSESSID=********\""));
}

// A game redirect whose target is markup fails the page; the failure text
// names the target, and the red box shows it as text, not as markup.
TEST(ProgramRoad, RedirectTargetInTheRedBoxIsEscaped) {
  testing::FakeServer fake;
  testing::ProgramTree tree(true, false);
  tree.copyDefaultScripts();
  testing::RunningProgram program(tree, {}, {{"TARNWICK_PORT", "0"}, {"TARNWICK_SERVER", fake.baseUrl() + "/"}});
  const std::string reply =
      requestTo(program.listeningPort(), "GET /__redirect?to=%3Csvg/onload=alert('x')%3E HTTP/1.1\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\n"));
  EXPECT_THAT(reply, HasSubstr("<pre style=\"color: red\">process-page.lua exception: Error parsing redirect: "
                               "unreadable location &quot;&lt;svg/onload=alert(&#39;x&#39;)&gt;&quot;"));
  EXPECT_THAT(reply, Not(HasSubstr("<svg")));
}

// process-page.lua that counts its runs in its own script state, and the
// pages asked with "?visit" in the character's day state.
constexpr const char* kCountingProcessPage = R"LUA(
local runs = 0
return function(request)
  runs = runs + 1
  local visits = ""
  if string.find(request.requestquery or "", "visit", 1, true) then
    visits = get_state("day", "visits") .. "v"
    set_state("day", "visits", visits)
  end
  return request.text .. " runs=" .. runs .. " visits=" .. visits
end
)LUA";

// After the logout the session is made afresh: new script states, and the
// character's state read back from the database.
TEST(ProgramRoad, LogoutEndsTheSessionAndTheNextLoginReadsItsStateBack) {
  testing::FaultRun run(testing::ScriptFiles{{"process-page.lua", kCountingProcessPage}}, true);
  EXPECT_THAT(run.page("/main.php?visit"), HasSubstr("main page runs=1 visits=v"));
  EXPECT_THAT(run.page("/main.php?visit"), HasSubstr("main page runs=2 visits=vv"));
  EXPECT_THAT(run.page("/logout.php"), HasSubstr("</html> runs=3 visits="));
  run.fake().control("session=sess1");  // the same cookie logs in again
  EXPECT_THAT(run.page("/main.php?visit"), HasSubstr("main page runs=1 visits=vvv"));
}

}  // namespace
}  // namespace tarnwick
