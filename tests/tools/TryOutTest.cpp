// The try-out with the fake game server (tools/try-fake-server.sh): it
// keeps to a throw-away folder of its own, printed at start and removed at
// the end unless asked to keep it, and says what it needs when a tool is
// missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "proxy/ProgramRun.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ProgramTree;
using testing::RunningProgram;

const std::string kTryOut = std::string(TARNWICK_SOURCE_DIR) + "/tools/try-fake-server.sh";
const std::string kFolderLine = "The try-out's folder, removed at the end (--keep keeps it): ";

// The tree's base/ stands for the player's data folder and home/ for the
// player's home: the try-out must leave both alone.
std::map<std::string, std::string> tryOutSettings(const ProgramTree& tree) {
  fs::create_directories(tree.path("tmp"));
  std::map<std::string, std::string> settings{{"TARNWICK_PORT", "0"},
                                              {"TARNWICK_BUILT_PROGRAM", TARNWICK_BINARY_DIR "/bin/tarnwick"},
                                              {"HOME", tree.path("home")},
                                              {"TMPDIR", tree.path("tmp")}};
  // The data-file update finds nothing listening on loopback.
  for (const char* site : {"TARNWICK_SITE", "TARNWICK_USERSCRIPT_SITE", "TARNWICK_FAXBOT_SITE", "TARNWICK_DATA_REPOSITORY"})
    settings[site] = "http://127.0.0.1:1";
  return settings;
}

TEST(TryOut, KeepsToAThrowAwayFolderOfItsOwn) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "--keep" : "");
    ProgramTree tree(false, false);
    std::vector<std::string> arguments{kTryOut};
    if (keep) arguments.push_back("--keep");
    RunningProgram tryOut(tree, arguments, tryOutSettings(tree), "/bin/bash");
    const int port = tryOut.listeningPort();
    ASSERT_GT(port, 0) << tryOut.errorText();
    std::string folder;
    for (const std::string& line : tryOut.outputLines())
      if (line.starts_with(kFolderLine)) folder = line.substr(kFolderLine.size());
    ASSERT_THAT(folder, ::testing::StartsWith(tree.path("tmp/tarnwick-try-")));
    const std::string data = fs::canonical(folder).string() + "/data/";
    EXPECT_THAT(tryOut.outputLines(), ::testing::Contains(::testing::StartsWith(
                                          "INFO: Scripts: " + data + "Resources/scripts/; text and parsed logs: " +
                                          data + "Resources/logs/info/")));
    EXPECT_THAT(tryOut.outputLines(),
                ::testing::Contains(::testing::EndsWith("state, page-load and chat logs (TARNWICK_DIRECTORY): " + data)));
    EXPECT_THAT(testing::requestTo(port, "GET /tarnwick-test HTTP/1.1\r\n"), HasSubstr("Tarnwick is alive."));
    EXPECT_TRUE(fs::exists(data + "logs/chat/chat-log.sqlite3"));
    tryOut.terminate();
    EXPECT_EQ(fs::exists(folder), keep);
    EXPECT_FALSE(fs::exists(tree.baseDirectory()));
    EXPECT_FALSE(fs::exists(tree.path("home/.tarnwick")));
  }
}

TEST(TryOut, AMissingToolIsNamed) {
  ProgramTree tree(false, false);
  // Every tool the try-out reaches for before its check, and no openssl.
  fs::create_directories(tree.path("tools"));
  for (const char* tool : {"bash", "dirname", "dpkg-query", "grep", "python3"})
    fs::create_symlink(std::string("/usr/bin/") + tool, tree.path("tools/") + tool);
  std::map<std::string, std::string> settings = tryOutSettings(tree);
  settings["PATH"] = tree.path("tools");
  RunningProgram tryOut(tree, {kTryOut}, settings, "/bin/bash");
  EXPECT_EQ(tryOut.waitForExit(), 1);
  EXPECT_EQ(tryOut.errorText(),
            "The try-out needs openssl, which is not found: install the Debian package openssl and start again.\n");
  EXPECT_TRUE(fs::is_empty(tree.path("tmp")));
}

}  // namespace
}  // namespace tarnwick
