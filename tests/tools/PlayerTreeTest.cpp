// The player's program tree that tools/run.sh lays out with
// tools/lay-out.sh: the player's scripts, logs and data files survive a
// rebuild, a restart, the move from a build tree's Resources/ and the loss
// of the build tree, and the program runs from the tree.
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Logging/LoggingFixture.h"
#include "proxy/ProgramRun.h"
#include "support/Spawn.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::ProgramTree;
using testing::RunningProgram;
using testing::readFile;

const std::string kScripts = std::string(TARNWICK_SOURCE_DIR) + "/scripts/";

void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Runs tools/lay-out.sh with the arguments; its exit status.
int layOut(const std::vector<std::string>& arguments, const std::string& output) {
  std::vector<std::string> argv{"/bin/bash", std::string(TARNWICK_SOURCE_DIR) + "/tools/lay-out.sh"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const pid_t pid = testing::spawnChild(argv, nullptr, testing::ChildOutput::file(output),
                                        testing::ChildOutput::descriptor(STDOUT_FILENO));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A build tree as a build leaves it: bin/tarnwick and Resources/.
struct BuildTree {
  testing::TempDir dir;
  BuildTree() { testing::installProgram(dir.path(), std::string(TARNWICK_BINARY_DIR) + "/bin/tarnwick"); }
  std::string program() const { return dir.file("bin/tarnwick"); }
  std::string resources() const { return dir.file("Resources"); }
};

// Starts the program of the tree, checks that it serves and ends it.
void startAndStop(const ProgramTree& tree) {
  RunningProgram program(tree, {}, {{"TARNWICK_PORT", "0"}});
  const int port = program.listeningPort();
  ASSERT_GT(port, 0);
  EXPECT_THAT(testing::requestTo(port, "GET /tarnwick-test HTTP/1.1\r\n"), ::testing::HasSubstr("Tarnwick is alive."));
  program.terminate();
}

TEST(PlayerTree, WhatThePlayerMadeSurvivesRebuildsRestartsAndALostBuildTree) {
  ProgramTree tree(false, false);  // the player's folder: bin/ beside Resources/
  const std::string resources = tree.resources();
  const std::string log = tree.path("lay-out.txt");
  auto build = std::make_unique<BuildTree>();
  // What an earlier version kept in the build tree is taken over once.
  writeFile(build->resources() + "/scripts/printer.lua", "-- kept from the build tree\n");
  writeFile(build->resources() + "/logs/parsed/parsed-log-X-1.json", "{}");

  ASSERT_EQ(layOut({build->program(), tree.path(""), build->resources()}, log), 0) << readFile(log);
  EXPECT_EQ(readFile(resources + "scripts/printer.lua"), "-- kept from the build tree\n");
  EXPECT_EQ(readFile(resources + "logs/parsed/parsed-log-X-1.json"), "{}");
  for (const auto& entry : fs::directory_iterator(kScripts)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(readFile(resources + "scripts-default/" + name), readFile(entry.path().string())) << name;
    if (name != "printer.lua") {
      EXPECT_EQ(readFile(resources + "scripts/" + name), readFile(entry.path().string())) << name;
    }
  }
  startAndStop(tree);

  // The player edits a script and a shipped default; a rebuild and a second
  // start lay out again.
  const std::string edited = "-- mine\n" + readFile(kScripts + "automate.lua");
  writeFile(resources + "scripts/automate.lua", edited);
  writeFile(resources + "scripts-default/automate.lua", "-- not the shipped one\n");
  fs::remove(resources + "scripts/chat.lua");
  ASSERT_EQ(layOut({build->program(), tree.path(""), build->resources()}, log), 0) << readFile(log);
  EXPECT_EQ(readFile(resources + "scripts/automate.lua"), edited);
  EXPECT_EQ(readFile(resources + "scripts-default/automate.lua"), readFile(kScripts + "automate.lua"));
  EXPECT_EQ(readFile(resources + "scripts/chat.lua"), readFile(kScripts + "chat.lua"));  // a missing one comes back
  startAndStop(tree);

  // The build tree is deleted and built again.
  build.reset();
  build = std::make_unique<BuildTree>();
  ASSERT_EQ(layOut({build->program(), tree.path(""), build->resources()}, log), 0) << readFile(log);
  startAndStop(tree);
  EXPECT_EQ(readFile(resources + "scripts/automate.lua"), edited);
  EXPECT_EQ(readFile(resources + "scripts/printer.lua"), "-- kept from the build tree\n");
  EXPECT_EQ(readFile(resources + "logs/parsed/parsed-log-X-1.json"), "{}");
  EXPECT_TRUE(fs::exists(resources + "logs/info/timing-log.txt"));
  EXPECT_TRUE(fs::exists(resources + "cache/data/last_update"));
  EXPECT_TRUE(fs::exists(tree.baseDirectory() + "logs/chat/chat-log.sqlite3"));
}

}  // namespace
}  // namespace tarnwick
