// The example scripts of the scripting guide, each run by the real program
// against the fake game server: the program tree gets the default scripts
// and the example in place of its default, the test logs in through the
// proxy as a browser would, and the page or chat request shows that the
// example does what the guide says.
#include <gmock/gmock.h>

#include <filesystem>
#include <memory>

#include "Util/Form.h"
#include "Util/Md5.h"
#include "fakes/FakeServer.h"
#include "proxy/ProgramRun.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ProgramTree;
using testing::RunningProgram;
using testing::talkTo;

// The body of a whole HTTP answer.
std::string bodyOf(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// The name=value parts of the answer's Set-Cookie headers, joined by "; ".
std::string cookiesOf(const std::string& answer) {
  std::string cookie;
  const std::string name = "\r\nSet-Cookie: ";
  const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
  for (size_t at = head.find(name); at != std::string::npos; at = head.find(name, at + 1)) {
    const size_t start = at + name.size();
    const std::string value = head.substr(start, head.find_first_of(";\r", start) - start);
    cookie += (cookie.empty() ? "" : "; ") + value;
  }
  return cookie;
}

class GuideExamples : public ::testing::Test {
 protected:
  testing::FakeServer fake;
  ProgramTree tree{true, true};
  std::unique_ptr<RunningProgram> program;
  int port = 0;
  std::string cookie;

  // The default scripts, then the guide's example in place of its default.
  GuideExamples() {
    fs::copy(std::string(TARNWICK_SOURCE_DIR) + "/scripts", tree.resources() + "scripts",
             fs::copy_options::overwrite_existing | fs::copy_options::recursive);
  }

  void useExample(const std::string& name) {
    fs::copy_file(std::string(TARNWICK_SOURCE_DIR) + "/tests/guide/" + name, tree.resources() + "scripts/" + name,
                  fs::copy_options::overwrite_existing);
  }

  // Starts the program and logs in through it with the game's login form
  // (an empty password, so the login goes over plain HTTP to the fake).
  void startAndLogIn() {
    fake.control("account=tester:" + md5_hex(""));
    program = std::make_unique<RunningProgram>(
        tree, std::vector<std::string>{}, std::map<std::string, std::string>{{"TARNWICK_PORT", "0"},
                                                                             {"TARNWICK_SERVER", fake.baseUrl()}});
    port = program->listeningPort();
    ASSERT_GT(port, 0);
    const std::string form = "loginname=tester&password=";
    const std::string answer = talkTo(port, "POST /login.php HTTP/1.1\r\nHost: " + host() +
                                                "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                                "Content-Length: " +
                                                std::to_string(form.size()) + "\r\n\r\n" + form);
    ASSERT_THAT(answer, StartsWith("HTTP/1.1 302 "));
    cookie = cookiesOf(answer);
    ASSERT_THAT(cookie, HasSubstr("PHPSESSID="));
  }

  std::string host() const { return "localhost:" + std::to_string(port); }

  // The body of the proxy's answer to a GET with the session's cookie.
  std::string get(const std::string& target) {
    return bodyOf(talkTo(port, "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie + "\r\n\r\n"));
  }

  // The body of the fake's own answer to a GET with the session's cookie.
  std::string getFromGame(const std::string& target) {
    return bodyOf(talkTo(fake.port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n"));
  }

  // The query parameters of every request the game server got for the path.
  std::vector<FormParams> gameQueries(const std::string& path) {
    std::vector<FormParams> out;
    for (const std::string& request : fake.requests()) {
      const std::string line = request.substr(0, request.find("\r\n"));
      const size_t target = line.find(' ') + 1;
      const std::string uri = line.substr(target, line.rfind(' ') - target);
      const size_t pathAt = uri.find(path + "?");
      if (pathAt == std::string::npos) continue;
      out.push_back(formDecode(uri.substr(pathAt + path.size() + 1)));
    }
    return out;
  }
};

TEST_F(GuideExamples, PrinterPutsItsBoxOnEveryPage) {
  useExample("printer.lua");
  ASSERT_NO_FATAL_FAILURE(startAndLogIn());
  const auto box = [](const std::string& path) {
    return "<div style=\"border: 2px solid teal; padding: 4px\">Tarnwick 3.9-davuzada | " + path + "</div>";
  };
  // A game page: the box right after its <body> tag, the page otherwise as
  // the game sent it.
  const std::string original = getFromGame("/fight.php");
  const size_t bodyEnd = original.find('>', original.find("<body")) + 1;
  ASSERT_GT(bodyEnd, 0u) << original;
  EXPECT_EQ(get("/fight.php"), original.substr(0, bodyEnd) + box("/fight.php") + original.substr(bodyEnd));
  // A page without <body>: Tarnwick's own settings page, printer.lua's too.
  EXPECT_EQ(get("/custom-settings?pwd=abc123"), box("/custom-settings") + "Empty page.");
}

TEST_F(GuideExamples, ProcessPageCountsTodaysFights) {
  useExample("process-page.lua");
  ASSERT_NO_FATAL_FAILURE(startAndLogIn());
  // Each adventure that leads to a fight starts one; the rounds on
  // /fight.php itself do not count.
  const std::pair<std::string, std::string> steps[] = {
      {"/adventure.php?snarfblat=1", "<p>Fights today: 1</p>"},
      {"/fight.php?action=attack", "<p>Fights today: 1</p>"},
      {"/adventure.php?snarfblat=1", "<p>Fights today: 2</p>"},
  };
  for (const auto& [target, count] : steps) EXPECT_THAT(get(target), StartsWith(count)) << target;
  EXPECT_THAT(get("/main.php"), ::testing::Not(HasSubstr("Fights today")));
  // The count is a day variable, so it was mirrored on the game server.
  EXPECT_THAT(getFromGame("/actionbar.php?action=fetch"), HasSubstr(R"(fromList [(\"fights\",\"2\")])"));
}

TEST_F(GuideExamples, SendchatTurnsMeIntoEm) {
  useExample("sendchat.lua");
  ASSERT_NO_FATAL_FAILURE(startAndLogIn());
  get("/submitnewchat.php?playerid=1&pwd=abc123&graf=%2Fme+waves");
  get("/submitnewchat.php?playerid=1&pwd=abc123&graf=hello+%2Fme");
  const std::vector<FormParams> sent = gameQueries("/submitnewchat.php");
  const FormParams waved{{"playerid", "1"}, {"pwd", "abc123"}, {"graf", "/em waves"}};
  const FormParams plain{{"playerid", "1"}, {"pwd", "abc123"}, {"graf", "hello /me"}};
  EXPECT_THAT(sent, ::testing::ElementsAre(waved, plain));
}

}  // namespace
}  // namespace tarnwick
