// The program's start: the command line and the working directories in
// this process, then the real program in a temp tree: start-up lines,
// listening, start failures and bot-script mode against the fake game
// server.
#include "proxy/Main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Brelm/UtilTypes.h"
#include "TarnwickServer/Listener.h"
#include "Util/Md5.h"
#include "Util/TempDir.h"
#include "fakes/FakeServer.h"
#include "proxy/ProgramRun.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::ProgramTree;
using testing::RunningProgram;
using testing::talkTo;

// Paths relative to the resources directory. The list is checked both for the direct call of
// createWorkingDirectories and for the tree that the running program makes.
const char* const kTree[] = {"cache",       "cache/data",  "cache/files", "logs", "logs/chat", "logs/scripts",
                             "logs/info",   "logs/parsed", "scripts/custom-autoload"};
// Has to be defined before kTextHead, which copies it during initialization; within one source
// file that runs in order of definition.
const std::string kSafetyHead =
    "X-Frame-Options: SAMEORIGIN\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: same-origin\r\n";
// Ends with the blank line that closes the head, so a test puts the status line before it and the
// body directly after it.
const std::string kTextHead = "Content-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n" + kSafetyHead + "\r\n";
const std::string kDone = "INFO: Done! (main finished)";

// Sends one request and returns the raw reply, head included. An empty host becomes "localhost:"
// and the port; any other value is sent exactly as given, so the caller adds a port if it wants
// one.
std::string get(int port, const std::string& target, const std::string& host = "") {
  return talkTo(port, "GET " + target + " HTTP/1.1\r\nHost: " +
                          (host.empty() ? "localhost:" + std::to_string(port) : host) + "\r\n\r\n");
}

TEST(Main, CommandLineTable) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> script;
  };
  // The option counts only in its exact spelling, as the first of exactly two arguments. Any other
  // form gives no script path, and no error either.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--runbotscript"}, std::nullopt},
      {{"--runbotscript", "fight.lua"}, "fight.lua"},
      {{"--runbotscript", "a.lua", "b.lua"}, std::nullopt},
      {{"fight.lua", "--runbotscript"}, std::nullopt},
      {{"--RunBotScript", "fight.lua"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(botScriptPath(c.arguments), c.script) << c.arguments.size();
}

TEST(Main, RequiredScriptsAndWorkingDirectories) {
  testing::TempDir tmp;
  EXPECT_FALSE(requiredScriptsPresent(tmp.path()));
  // This also creates the scripts directory, which the file stream further down needs because it
  // does not create directories itself.
  fs::create_directories(tmp.file("scripts/process-page.lua"));
  EXPECT_FALSE(requiredScriptsPresent(tmp.path()));  // a directory of that name
  fs::remove(tmp.file("scripts/process-page.lua"));
  // An empty file is enough: the check looks at the presence of the script, not at its contents.
  std::ofstream(tmp.file("scripts/process-page.lua")) << "";
  EXPECT_TRUE(requiredScriptsPresent(tmp.path()));

  createWorkingDirectories(tmp.path());
  createWorkingDirectories(tmp.path());  // an existing tree is kept
  for (const char* directory : kTree) EXPECT_TRUE(fs::is_directory(tmp.file(directory))) << directory;
  EXPECT_TRUE(fs::exists(tmp.file("scripts/process-page.lua")));
}

TEST(Main, BotModeNeedsBothLoginSettings) {
  testing::TempDir tmp;
  fs::create_directories(tmp.file("logs/info"));
  CapturingConsole console;
  ManualClock clock(makeUtcTimestamp(2012, 1, 1, 0, 0, 0));
  // Each pass supplies one of the two settings and leaves the other out, so either one missing
  // must stop the run.
  for (const char* present : {"TARNWICK_BOT_LOGIN_NAME", "TARNWICK_BOT_PASSWORD_HASH"}) {
    console.clear();
    MapSettings settings{{{present, "x"}, {"TARNWICK_DIRECTORY", tmp.file("base")}}};
    EXPECT_EQ(realMain({"--runbotscript", "fight.lua"}, Services{console, clock, settings}, tmp.path()), 1);
    // The error is the only line, so the settings are checked before the usual "INFO: Starting..."
    // is printed.
    EXPECT_THAT(console.lines(), ElementsAre(StartsWith("ERROR: Bot-script mode needs the settings "
                                                        "TARNWICK_BOT_LOGIN_NAME and TARNWICK_BOT_PASSWORD_HASH")));
  }
}

TEST(Program, StartsListensAndServesItsOwnPages) {
  // The first flag supplies the scripts, the second a working tree made beforehand. Here the
  // program has to create the tree itself.
  ProgramTree tree(true, false);
  for (int run = 0; run < 2; ++run) {  // the second run finds the tree in place
    // Port 0 lets the system pick a free port, so the test asks the program for the real one.
    RunningProgram program(tree, {}, {{"TARNWICK_PORT", "0"}});
    const int port = program.listeningPort();
    ASSERT_GT(port, 0);
    EXPECT_EQ(get(port, "/tarnwick-test"), "HTTP/1.1 200 \r\n" + kTextHead + "Tarnwick is alive.");
    EXPECT_EQ(get(port, "/tarnwick-test", "127.0.0.1"), "HTTP/1.1 200 \r\n" + kTextHead + "Tarnwick is alive.");
    EXPECT_THAT(get(port, "/tarnwick-shutdown?secretkey=guess"), HasSubstr("Denied."));
    // A web page whose own name has been pointed at this machine still sends that name as Host.
    // The correct port does not help it: the name alone leads to the 403.
    EXPECT_EQ(get(port, "/tarnwick-test", "rebound.example:" + std::to_string(port)),
              "HTTP/1.1 403 \r\n" + kTextHead + "Forbidden host");
    // A request that cannot be parsed gets status 200 with the error as text, and the same error
    // appears as a warning in the output checked below.
    EXPECT_EQ(talkTo(port, "GET\r\n\r\n"), "HTTP/1.1 200 \r\n" + kTextHead +
                                               "Error getting request from browser: ErrorParse "
                                               "\"parseRequestHead Request command line parse failure: GET\\r\\n\"");
    // The program has to end before the output is compared, since the last two expected lines are
    // printed during shutdown.
    program.terminate();
    // The exact list also shows that the denied shutdown and the refused host leave no line on the
    // console.
    EXPECT_THAT(program.outputLines(),
                ElementsAre("INFO: Starting...",
                            "WARNING: error receiving browser request: ErrorParse "
                            "\"parseRequestHead Request command line parse failure: GET\\r\\n\"",
                            "Shutting down.", "INFO: Done! (main finished)"));
    EXPECT_EQ(program.errorText(), "");
  }
  for (const char* directory : kTree) EXPECT_TRUE(fs::is_directory(tree.resources() + directory)) << directory;
  for (const char* log : {"files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"})
    EXPECT_TRUE(fs::exists(tree.resources() + "logs/info/" + log)) << log;
  EXPECT_TRUE(fs::exists(tree.baseDirectory() + "logs/chat/chat-log.sqlite3"));
}

TEST(Program, ListensOnTheConfiguredPort) {
  ProgramTree tree(true, false);
  const int free = Listener(0).port();  // released again at once
  RunningProgram program(tree, {}, {{"TARNWICK_PORT", std::to_string(free)}});
  // The address opened in the browser carries the configured port and the name localhost, which is
  // also the default Host of get().
  EXPECT_EQ(program.openedUrl(), "http://localhost:" + std::to_string(free) + "/");
  EXPECT_THAT(get(free, "/tarnwick-test"), HasSubstr("Tarnwick is alive."));
}

TEST(Program, WithoutScriptsItWarnsAndStillServes) {
  // No scripts, but a tree that is already there: the logs can be opened, so the program warns and
  // goes on to serve.
  ProgramTree tree(false, true);
  RunningProgram program(tree, {}, {{"TARNWICK_PORT", "0"}});
  const int port = program.listeningPort();
  EXPECT_THAT(get(port, "/tarnwick-test"), HasSubstr("Tarnwick is alive."));
  program.terminate();
  EXPECT_THAT(program.outputLines(),
              ElementsAre("WARNING: Trying to start without required files in the \"scripts\" directory.",
                          "         Did you unzip the files correctly?", "Shutting down.",
                          "INFO: Done! (main finished)"));
  // Without the scripts the program does not create the missing working directories.
  EXPECT_FALSE(fs::exists(tree.resources() + "cache/files"));
}

TEST(Program, StartFailuresEndWithMainErrorAndStatusOne) {
  // Held until the end of the test, so that the row using its port finds the address in use.
  const Listener taken(0);
  const std::string inUse = std::to_string(taken.port());
  struct Case {
    bool scripts;
    std::string port;
    std::vector<std::string> lines;
    std::string mainError;
  };
  // The rows fail at successive points: reading the port, listening on it, and opening the logs.
  // The last row checks just the prefix of the error.
  const Case cases[] = {
      {true, "word", {"INFO: Starting..."}, "mainError: Internal error: Invalid port number in TARNWICK_PORT: \"word\""},
      {true, inUse, {"INFO: Starting..."},
       "mainError: Network error: cannot listen on 127.0.0.1 port " + inUse + ": Address already in use"},
      // No scripts and no tree: the text logs cannot be opened.
      {false, "0",
       {"WARNING: Trying to start without required files in the \"scripts\" directory.",
        "         Did you unzip the files correctly?"},
       "mainError: "},
  };
  for (const Case& c : cases) {
    ProgramTree tree(c.scripts, false);
    RunningProgram program(tree, {}, {{"TARNWICK_PORT", c.port}});
    EXPECT_EQ(program.waitForExit(), 1) << c.port;
    std::vector<std::string> lines = program.outputLines();
    // The two extra lines are the mainError line and the closing kDone. The assertion also
    // protects the iterator range and the index used below.
    ASSERT_EQ(lines.size(), c.lines.size() + 2) << c.port;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.lines.size()), c.lines);
    EXPECT_THAT(lines[c.lines.size()], StartsWith(c.mainError));
    // The closing line is printed even when the start has failed, so it says nothing about
    // success; the exit status does.
    EXPECT_EQ(lines.back(), kDone);
    EXPECT_EQ(program.errorText(), "");
    EXPECT_FALSE(program.browserOpenedYet()) << "no browser without a listening socket";
  }
}

// Runs the real program in bot-script mode against a fake game server of its own. settings()
// directs the program to that server and supplies the login, and each test then waits for the exit
// before it reads the output or the recorded requests.
class BotScriptMode : public ::testing::Test {
 protected:
  testing::FakeServer fake;
  ProgramTree tree{true, true};
  // The script's name is part of the agent, so a test that runs another script would need another
  // value.
  const std::string agent = "tarnwick/3.9-davuzada (linux) BotScript/0.1 (fight.lua)";

  // The program is given the MD5 hash and not the password. "secret" is the password the fake
  // server accepts; with "wrong" it sets no cookie.
  std::map<std::string, std::string> settings(const std::string& password) const {
    return {{"TARNWICK_SERVER", fake.baseUrl()},
            {"TARNWICK_BOT_LOGIN_NAME", "tester"},
            {"TARNWICK_BOT_PASSWORD_HASH", md5_hex(password)}};
  }
};

TEST_F(BotScriptMode, LogsInWithItsUserAgentAndTheChallengeResponse) {
  // fight.lua does not exist: whatever the script host, the run fails
  // after the login.
  RunningProgram program(tree, {"--runbotscript", "fight.lua"}, settings("secret"));
  EXPECT_EQ(program.waitForExit(), 1);
  EXPECT_THAT(program.outputLines(), ::testing::Contains(StartsWith("ERROR: Bot script failed: ")));
  // Unlike a failed start of the server, a failed bot run does not print the closing line.
  EXPECT_THAT(program.outputLines(), ::testing::Not(::testing::Contains(kDone)));
  const std::vector<std::string> sent = fake.requests();
  // Guards the indexing below, as the login is the third request.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_THAT(sent[0], StartsWith("GET " + fake.baseUrl() + "/ HTTP/1.1\r\n"));
  EXPECT_THAT(sent[2], StartsWith("POST " + fake.baseUrl() + "/login.php HTTP/1.1\r\n"));
  const std::string hash = md5_hex("secret");
  // The response is the MD5 of the password's hash, a colon and the challenge 0123abcd. Neither
  // the password nor its hash is sent, and the exact ending fixes the order of the form fields.
  EXPECT_THAT(sent[2], ::testing::EndsWith("\r\n\r\nloginname=tester&challenge=0123abcd&response=" +
                                           md5_hex(hash + ":0123abcd") + "&secure=1&loggingin=Yup."));
  for (const std::string& request : sent) EXPECT_THAT(request, HasSubstr("\r\nUser-Agent: " + agent + "\r\n"));
}

// The script runs once after the login; a Lua error in it is a failed run.
TEST_F(BotScriptMode, ExitStatusFollowsTheScript) {
  struct Case {
    std::string script;
    int status;
    std::string line;
  };
  // The value a script returns does not affect the status; an error raised in it does. Each text
  // must equal a whole output line, so the Lua message itself is not part of the second one.
  const Case cases[] = {
      {"return function(request) return 'ignored' end\n", 0, kDone},
      {"return function(request) error('out of turns') end\n", 1,
       "ERROR: Bot script failed: error running code (fight.lua):"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Written before the program starts, and replaces the script of the previous row.
    std::ofstream(tree.resources() + "fight.lua", std::ios::binary) << c.script;
    RunningProgram program(tree, {"--runbotscript", "fight.lua"}, settings("secret"));
    EXPECT_EQ(program.waitForExit(), c.status);
    EXPECT_THAT(program.outputLines(), ::testing::Contains(c.line));
  }
}

TEST_F(BotScriptMode, LoginWithoutCookieEndsWithStatusOne) {
  RunningProgram program(tree, {"--runbotscript", "fight.lua"}, settings("wrong"));
  EXPECT_EQ(program.waitForExit(), 1);
  EXPECT_THAT(program.outputLines(),
              ::testing::Contains(StartsWith("ERROR: Bot login failed: the game server set no cookie")));
  // The run stops at the login: no request follows the third one when no cookie was set.
  EXPECT_EQ(fake.requests().size(), 3u);
}

TEST_F(BotScriptMode, MissingSettingEndsBeforeAnyRequest) {
  std::map<std::string, std::string> partial = settings("secret");
  partial.erase("TARNWICK_BOT_PASSWORD_HASH");
  RunningProgram program(tree, {"--runbotscript", "fight.lua"}, partial);
  EXPECT_EQ(program.waitForExit(), 1);
  EXPECT_THAT(program.outputLines(), ElementsAre(StartsWith("ERROR: Bot-script mode needs the settings")));
  // The settings are checked before the network is used, so an incomplete setup never contacts the
  // game server.
  EXPECT_THAT(fake.requests(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick
