// The program's start: the command line and the working directories in
// this process, then the real program in a temp tree: start-up lines,
// listening, start failures and bot-script mode against the fake game
// server.
#include "Startup/Main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "TarnwickServer/Listener.h"
#include "Util/Files.h"
#include "Util/Md5.h"
#include "Util/TempDir.h"
#include "Util/UtilTypes.h"
#include "fakes/FakeServer.h"
#include "proxy/ProgramRun.h"
#include "support/Ipv6Loopback.h"
#include "support/ReadOnlyPath.h"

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

const char* const kTree[] = {"cache",       "cache/data",  "cache/files", "logs", "logs/chat", "logs/scripts",
                             "logs/info",   "logs/parsed", "scripts/custom-autoload"};
const std::string kSafetyHead =
    "X-Frame-Options: SAMEORIGIN\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: same-origin\r\n";
const std::string kTextHead = "Content-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n" + kSafetyHead + "\r\n";
const std::string kDone = "INFO: Done! (main finished)";

// The directory as the program names it: absolute, links resolved, ending
// in "/".
std::string shownDirectory(const std::string& directory) { return fs::canonical(directory).string() + "/"; }

// The two lines printed once the program listens.
std::vector<std::string> listeningLines(const ProgramTree& tree, int port) {
  const std::string p = std::to_string(port);
  const std::string resources = shownDirectory(tree.resources());
  return {"INFO: Listening on http://127.0.0.1:" + p + "/ and http://[::1]:" + p + "/; open http://localhost:" + p +
              "/ in the browser",
          "INFO: Scripts: " + resources + "scripts/; text and parsed logs: " + resources + "logs/info/ and " +
              resources + "logs/parsed/; state, page-load and chat logs (TARNWICK_DIRECTORY): " +
              shownDirectory(tree.baseDirectory())};
}

std::string get(int port, const std::string& target, const std::string& host = "") {
  return talkTo(port, "GET " + target + " HTTP/1.1\r\nHost: " +
                          (host.empty() ? "localhost:" + std::to_string(port) : host) + "\r\n\r\n");
}

TEST(Main, CommandLineTable) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> script;
  };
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
  fs::create_directories(tmp.file("scripts/process-page.lua"));
  EXPECT_FALSE(requiredScriptsPresent(tmp.path()));  // a directory of that name
  fs::remove(tmp.file("scripts/process-page.lua"));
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
  const struct {
    std::string present, value, missing;
  } cases[] = {{"TARNWICK_BOT_LOGIN_NAME", "x", "TARNWICK_BOT_PASSWORD_HASH"},
               {"TARNWICK_BOT_PASSWORD_HASH", md5_hex("x"), "TARNWICK_BOT_LOGIN_NAME"}};
  for (const auto& c : cases) {
    console.clear();
    MapSettings settings{{{c.present, c.value}, {"TARNWICK_DIRECTORY", tmp.file("base")}}};
    EXPECT_EQ(realMain({"--runbotscript", "fight.lua"}, Services{console, clock, settings}, tmp.path()), 1);
    EXPECT_THAT(console.lines(), ElementsAre(StartsWith("mainError: " + c.missing + " is not set: expected ")));
  }
}

TEST(Program, StartsListensAndServesItsOwnPages) {
  ProgramTree tree(true, false);
  for (int run = 0; run < 2; ++run) {  // the second run finds the tree in place
    RunningProgram program(tree, {}, {{"TARNWICK_PORT", "0"}});
    const int port = program.listeningPort();
    ASSERT_GT(port, 0);
    EXPECT_EQ(get(port, "/tarnwick-test"), "HTTP/1.1 200 \r\n" + kTextHead + "Tarnwick is alive.");
    EXPECT_EQ(get(port, "/tarnwick-test", "127.0.0.1"), "HTTP/1.1 200 \r\n" + kTextHead + "Tarnwick is alive.");
    EXPECT_THAT(get(port, "/tarnwick-shutdown?secretkey=guess"), HasSubstr("Denied."));
    EXPECT_EQ(get(port, "/tarnwick-test", "rebound.example:" + std::to_string(port)),
              "HTTP/1.1 403 \r\n" + kTextHead + "Forbidden host");
    EXPECT_EQ(talkTo(port, "GET\r\n\r\n"), "HTTP/1.1 200 \r\n" + kTextHead +
                                               "Error getting request from browser: ErrorParse "
                                               "\"parseRequestHead Request command line parse failure: GET\\r\\n\"");
    program.terminate();
    std::vector<std::string> expected{"INFO: Starting..."};
    for (const std::string& line : listeningLines(tree, port)) expected.push_back(line);
    expected.push_back(
        "WARNING: error receiving browser request: ErrorParse "
        "\"parseRequestHead Request command line parse failure: GET\\r\\n\"");
    expected.push_back("Shutting down.");
    expected.push_back(kDone);
    EXPECT_EQ(program.outputLines(), expected);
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
  EXPECT_EQ(program.openedUrl(), "http://localhost:" + std::to_string(free) + "/");
  EXPECT_THAT(get(free, "/tarnwick-test"), HasSubstr("Tarnwick is alive."));
}

TEST(Program, WithoutScriptsItWarnsAndStillServes) {
  ProgramTree tree(false, true);
  RunningProgram program(tree, {}, {{"TARNWICK_PORT", "0"}});
  const int port = program.listeningPort();
  EXPECT_THAT(get(port, "/tarnwick-test"), HasSubstr("Tarnwick is alive."));
  program.terminate();
  const std::vector<std::string> listening = listeningLines(tree, port);
  EXPECT_THAT(program.outputLines(),
              ElementsAre("WARNING: Trying to start without required files in the \"scripts\" directory.",
                          "         Did you unzip the files correctly?", listening[0], listening[1],
                          "Shutting down.", kDone));
  EXPECT_FALSE(fs::exists(tree.resources() + "cache/files"));
}

// Runs the program in a fresh tree (prepared by `prepare`) and expects it
// to end with status 1 after the lines, one "mainError: " line (with "<R>"
// standing for the absolute working directory) and the last line, with no
// browser opened.
void expectStartFailure(bool scripts, const std::function<void(const ProgramTree&)>& prepare,
                        const std::map<std::string, std::string>& settings, const std::vector<std::string>& lines,
                        std::string mainError) {
  ProgramTree tree(scripts, false);
  if (prepare) prepare(tree);
  RunningProgram program(tree, {}, settings);
  EXPECT_EQ(program.waitForExit(), 1);
  for (size_t at; (at = mainError.find("<R>")) != std::string::npos;)
    mainError.replace(at, 3, shownDirectory(tree.resources()));
  std::vector<std::string> expected = lines;
  expected.push_back(mainError);
  expected.push_back(kDone);
  EXPECT_EQ(program.outputLines(), expected);
  EXPECT_EQ(program.errorText(), "");
  EXPECT_FALSE(program.browserOpenedYet()) << "no browser without a listening socket";
}

TEST(Program, StartFailuresEndWithMainErrorAndStatusOne) {
  const Listener taken(0);
  const std::string inUse = std::to_string(taken.port());
  // Another program that holds a port on ::1 only.
  std::variant<Socket, int> squatter = testing::listenOnIpv6Loopback(0);
  ASSERT_TRUE(std::holds_alternative<Socket>(squatter));
  const std::string held = std::to_string(testing::boundPort(std::get<Socket>(squatter)));
  const std::string hint = " (another program uses this port; choose another with TARNWICK_PORT)";
  const auto fileInPlaceOf = [](const std::string& name) {
    return [name](const ProgramTree& tree) {
      fs::create_directories(fs::path(tree.resources() + name).parent_path());
      std::ofstream(tree.resources() + name) << "";
    };
  };
  // Private, as the program makes its folders, so that its start does not
  // report making it so.
  const auto directoryInPlaceOf = [](const std::string& name) {
    return [name](const ProgramTree& tree) { createPrivateDirectories(tree.resources() + name); };
  };
  const std::vector<std::string> warning{
      "WARNING: Trying to start without required files in the \"scripts\" directory.",
      "         Did you unzip the files correctly?"};
  struct Case {
    bool scripts;
    std::function<void(const ProgramTree&)> prepare;
    std::string port;
    std::vector<std::string> lines;
    std::string mainError;
  };
  const Case cases[] = {
      {true, nullptr, inUse, {"INFO: Starting..."},
       "mainError: Network error: cannot listen on 127.0.0.1 port " + inUse + ": Address already in use" + hint},
      {true, nullptr, held, {"INFO: Starting..."},
       "mainError: Network error: cannot listen on [::1] port " + held + ": Address already in use" + hint},
      // No scripts and no tree: the text logs cannot be opened.
      {false, nullptr, "0", warning,
       "mainError: cannot create <R>logs/info/files-downloaded.txt: No such file or directory"},
      {true, fileInPlaceOf("logs"), "0", {"INFO: Starting..."},
       "mainError: cannot create the folder <R>logs/: File exists"},
      {true, directoryInPlaceOf("logs/info/timing-log.txt"), "0", {"INFO: Starting..."},
       "mainError: cannot open <R>logs/info/timing-log.txt: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mainError);
    expectStartFailure(c.scripts, c.prepare, {{"TARNWICK_PORT", c.port}}, c.lines, c.mainError);
  }
}

// Every setting is checked at start: a value that cannot work ends the
// start with one line that names it, shows it and says what it must be.
TEST(Program, SettingsThatCannotWorkEndTheStart) {
  struct Case {
    std::string name;
    std::string value;
    std::string shown;  // the value as the line shows it, quoted
    std::string expected;
  };
  const std::string address = "an http:// or https:// address such as ";
  const std::string trustedRoots = "a PEM file of trusted root certificates that can be read";
  const Case cases[] = {
      {"TARNWICK_SERVER", "www.brelm.example", "\"www.brelm.example\"", address + "http://www.brelm.example"},
      {"TARNWICK_SERVER", "ftp://user:secret@host", "\"ftp://user:********@host\"",
       address + "http://www.brelm.example"},
      {"TARNWICK_PORT", "abc", "\"abc\"", "a port number from 0 to 65535 (0: the system chooses one)"},
      {"TARNWICK_PORT", "65536", "\"65536\"", "a port number from 0 to 65535 (0: the system chooses one)"},
      {"TARNWICK_NETWORK_TIMEOUT", "0", "\"0\"", "a whole number of seconds, 1 or more"},
      {"TARNWICK_EXCHANGE_TIMEOUT", "5m", "\"5m\"", "a whole number of seconds, 1 or more"},
      {"TARNWICK_USE_PROXY_SERVER", "proxy.example:web", "\"proxy.example:web\"",
       "a host name with an optional port, such as proxy.example:8080"},
      {"TARNWICK_SITE", "http://", "\"http://\"", address + "http://www.tarnwick.example"},
      {"TARNWICK_USERSCRIPT_SITE", "", "\"\"", address + "http://userscripts.example"},
      {"TARNWICK_FAXBOT_SITE", "http://faxbot.example:99999", "\"http://faxbot.example:99999\"",
       address + "http://faxbot.example"},
      {"TARNWICK_DATA_REPOSITORY", "mailto:someone", "\"mailto:someone\"", address + "http://dunmarsh.example"},
      {"SSL_CERT_FILE", "/nonexistent-tarnwick/ca.pem", "\"/nonexistent-tarnwick/ca.pem\"", trustedRoots},
      {"SSL_CERT_FILE", "/dev/null", "\"/dev/null\"", trustedRoots},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    std::map<std::string, std::string> settings{{"TARNWICK_PORT", "0"}};
    settings[c.name] = c.value;
    expectStartFailure(true, nullptr, settings, {"INFO: Starting..."},
                       "mainError: " + c.name + " is " + c.shown + ": expected " + c.expected);
  }
}

// A data folder that cannot hold the state and logs ends the start in both
// modes, with one line that names the setting, what is wrong and where,
// before anything listens, logs in or is written.
TEST(Program, AnUnusableDataFolderEndsTheStart) {
  struct Case {
    std::string name;
    bool botMode;
    // The value of TARNWICK_DIRECTORY below the tree ("<T>"), made ready;
    // what it returns undoes what must be undone.
    std::function<std::unique_ptr<testing::ReadOnlyPath>(const std::string& tree)> prepare;
    std::string value;
    std::string mainError;  // "<T>" stands for the tree, "<refusal>" for the system's reason
  };
  const auto file = [](const std::string& tree) {
    std::ofstream(tree + "file") << "";
    return nullptr;
  };
  const auto readOnly = [](const std::string& tree) {
    fs::create_directories(tree + "read-only/state");
    return std::make_unique<testing::ReadOnlyPath>(tree + "read-only");
  };
  const Case cases[] = {
      {"a file", false, file, "<T>file", "TARNWICK_DIRECTORY is \"<T>file\": not a folder, at <T>file"},
      {"a folder below a file", false, file, "<T>file/data",
       "TARNWICK_DIRECTORY is \"<T>file/data\": not a folder, at <T>file"},
      {"a read-only folder", false, readOnly, "<T>read-only",
       "TARNWICK_DIRECTORY is \"<T>read-only\": cannot be written (<refusal>), at <T>read-only/"},
      {"the empty text", false, nullptr, "", "TARNWICK_DIRECTORY is \"\": names no folder"},
      {"bot mode: a file", true, file, "<T>file", "TARNWICK_DIRECTORY is \"<T>file\": not a folder, at <T>file"},
      {"bot mode: the empty text", true, nullptr, "", "TARNWICK_DIRECTORY is \"\": names no folder"},
  };
  const auto filledIn = [](std::string text, const std::string& tree, const testing::ReadOnlyPath* readOnly) {
    for (size_t at; (at = text.find("<T>")) != std::string::npos;) text.replace(at, 3, tree);
    if (const size_t at = text.find("<refusal>"); at != std::string::npos && readOnly)
      text.replace(at, 9, readOnly->writeRefusal());
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeServer fake;
    ProgramTree tree(true, false);
    const std::string root = tree.path("");
    const std::unique_ptr<testing::ReadOnlyPath> undo = c.prepare ? c.prepare(root) : nullptr;
    if (undo && !undo->readOnly()) {
      std::cout << "skipped the read-only case: " << undo->error() << "\n";
      continue;
    }
    std::map<std::string, std::string> settings{{"TARNWICK_PORT", "0"},
                                                {"TARNWICK_DIRECTORY", filledIn(c.value, root, undo.get())}};
    if (c.botMode) {
      settings["TARNWICK_SERVER"] = fake.baseUrl();
      settings["TARNWICK_BOT_LOGIN_NAME"] = "tester";
      settings["TARNWICK_BOT_PASSWORD_HASH"] = md5_hex("secret");
    }
    RunningProgram program(tree, c.botMode ? std::vector<std::string>{"--runbotscript", "fight.lua"}
                                           : std::vector<std::string>{},
                           settings);
    EXPECT_EQ(program.waitForExit(), 1);
    const std::string mainError = "mainError: " + filledIn(c.mainError, root, undo.get());
    const std::vector<std::string> lines = c.botMode ? std::vector<std::string>{mainError}
                                                     : std::vector<std::string>{"INFO: Starting...", mainError, kDone};
    EXPECT_EQ(program.outputLines(), lines);
    EXPECT_EQ(program.errorText(), "");
    EXPECT_FALSE(program.browserOpenedYet());
    EXPECT_THAT(fake.requests(), IsEmpty());
  }
}

// No other local program can take the proxy's port on either loopback
// address once it listens, and the browser reaches it on both.
TEST(Program, HoldsItsPortOnBothLoopbacks) {
  ProgramTree tree(true, false);
  RunningProgram program(tree, {}, {{"TARNWICK_PORT", "0"}});
  const int port = program.listeningPort();
  const std::variant<Socket, int> squatter = testing::listenOnIpv6Loopback(port);
  ASSERT_TRUE(std::holds_alternative<int>(squatter)) << "another program took [::1] port " << port;
  EXPECT_EQ(std::get<int>(squatter), EADDRINUSE);
  EXPECT_THAT(testing::talkToIpv6(port, "GET /tarnwick-test HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) +
                                            "\r\n\r\n"),
              HasSubstr("Tarnwick is alive."));
}

class BotScriptMode : public ::testing::Test {
 protected:
  testing::FakeServer fake;
  ProgramTree tree{true, true};
  const std::string agent = "tarnwick/3.9-davuzada (linux) BotScript/0.1 (fight.lua)";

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
  EXPECT_THAT(program.outputLines(), ::testing::Not(::testing::Contains(kDone)));
  const std::vector<std::string> sent = fake.requests();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_THAT(sent[0], StartsWith("GET " + fake.baseUrl() + "/ HTTP/1.1\r\n"));
  EXPECT_THAT(sent[2], StartsWith("POST " + fake.baseUrl() + "/login.php HTTP/1.1\r\n"));
  const std::string hash = md5_hex("secret");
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
  const Case cases[] = {
      {"return function(request) return 'ignored' end\n", 0, kDone},
      {"return function(request) error('out of turns') end\n", 1,
       "ERROR: Bot script failed: error running code (fight.lua):"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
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
  EXPECT_EQ(fake.requests().size(), 3u);
}

// A login setting missing or malformed, or trusted roots that cannot be
// read, end the start with one line that names the setting (the password
// hash masked), before any request.
TEST_F(BotScriptMode, MissingOrMalformedSettingsEndBeforeAnyRequest) {
  const std::string name = "the login name of the bot's character";
  const std::string hash = "32 lower-case hexadecimal digits (the MD5 hex digest of the password)";
  struct Case {
    std::string setting;
    std::optional<std::string> value;  // nothing: unset
    std::string mainError;
  };
  const Case cases[] = {
      {"TARNWICK_BOT_LOGIN_NAME", std::nullopt, "TARNWICK_BOT_LOGIN_NAME is not set: expected " + name},
      {"TARNWICK_BOT_PASSWORD_HASH", std::nullopt, "TARNWICK_BOT_PASSWORD_HASH is not set: expected " + hash},
      {"TARNWICK_BOT_PASSWORD_HASH", "secret", "TARNWICK_BOT_PASSWORD_HASH is \"********\": expected " + hash},
      {"TARNWICK_BOT_PASSWORD_HASH", md5_hex("secret").substr(1),
       "TARNWICK_BOT_PASSWORD_HASH is \"********\": expected " + hash},
      {"TARNWICK_BOT_PASSWORD_HASH", "5EBE2294ECD0E0F08EAB7690D2A6EE69",
       "TARNWICK_BOT_PASSWORD_HASH is \"********\": expected " + hash},
      {"SSL_CERT_FILE", "/nonexistent-tarnwick/ca.pem",
       "SSL_CERT_FILE is \"/nonexistent-tarnwick/ca.pem\": expected a PEM file of trusted root certificates that "
       "can be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mainError);
    std::map<std::string, std::string> bad = settings("secret");
    if (c.value) bad[c.setting] = *c.value;
    else bad.erase(c.setting);
    RunningProgram program(tree, {"--runbotscript", "fight.lua"}, bad);
    EXPECT_EQ(program.waitForExit(), 1);
    EXPECT_THAT(program.outputLines(), ElementsAre("mainError: " + c.mainError));
    EXPECT_THAT(fake.requests(), IsEmpty());
  }
}

// A relative script path starts in the working directory (Resources/); a
// script that is not there is reported with the absolute path looked at.
TEST_F(BotScriptMode, AScriptThatIsNotThereNamesWhereItWasLookedFor) {
  struct Case {
    std::string path;
    std::string lookedAt;  // below the working directory
  };
  for (const Case& c : {Case{"fight.lua", "fight.lua"}, Case{"scripts/../bots/fight.lua", "bots/fight.lua"}}) {
    SCOPED_TRACE(c.path);
    RunningProgram program(tree, {"--runbotscript", c.path}, settings("secret"));
    EXPECT_EQ(program.waitForExit(), 1);
    EXPECT_THAT(program.outputLines(),
                ::testing::Contains(::testing::AllOf(
                    StartsWith("ERROR: Bot script failed: "),
                    ::testing::EndsWith(" (the bot script was looked for at " + shownDirectory(tree.resources()) +
                                        c.lookedAt + ")"))));
  }
}

TEST_F(BotScriptMode, ASettingThatCannotWorkEndsBeforeAnyRequest) {
  std::map<std::string, std::string> bad = settings("secret");
  bad["TARNWICK_EXCHANGE_TIMEOUT"] = "never";
  RunningProgram program(tree, {"--runbotscript", "fight.lua"}, bad);
  EXPECT_EQ(program.waitForExit(), 1);
  EXPECT_THAT(program.outputLines(),
              ElementsAre("mainError: TARNWICK_EXCHANGE_TIMEOUT is \"never\": expected a whole number of seconds, "
                          "1 or more"));
  EXPECT_THAT(fake.requests(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick
