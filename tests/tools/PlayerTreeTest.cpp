// The player's program tree that tools/run.sh lays out with
// tools/lay-out.sh: the player's scripts, logs and data files survive a
// rebuild, a restart, the move from a build tree's Resources/ and the loss
// of the build tree, and the program runs from the tree.
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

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

const std::string kLayOut = std::string(TARNWICK_SOURCE_DIR) + "/tools/lay-out.sh";

// Runs the lay-out script (tools/lay-out.sh) with the arguments under the
// usual umask 022, its output into the file; its exit status.
int layOut(const std::vector<std::string>& arguments, const std::string& output,
           const std::string& script = kLayOut) {
  std::vector<std::string> argv{"/bin/bash", "-c", "umask 022 && exec /bin/bash \"$0\" \"$@\"", script};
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
  const std::string intoResources = resources.substr(0, resources.size() - 1);
  EXPECT_EQ(testing::splitLines(readFile(log)),
            (std::vector<std::string>{
                "Took over the files of " + fs::canonical(build->resources()).string() + " into " + intoResources +
                    " (the old folder is left as it was)",
                "Kept your printer.lua, which differs from the new shipped one: compare " + resources +
                    "scripts/printer.lua with " + resources + "scripts-default/printer.lua"}));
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
  EXPECT_EQ(readFile(log), "");  // nothing taken over again, nothing shipped changed
  startAndStop(tree);
  EXPECT_EQ(readFile(resources + "scripts/automate.lua"), edited);
  EXPECT_EQ(readFile(resources + "scripts/printer.lua"), "-- kept from the build tree\n");
  EXPECT_EQ(readFile(resources + "logs/parsed/parsed-log-X-1.json"), "{}");
  EXPECT_TRUE(fs::exists(resources + "logs/info/timing-log.txt"));
  EXPECT_TRUE(fs::exists(resources + "cache/data/last_update"));
  EXPECT_TRUE(fs::exists(tree.baseDirectory() + "logs/chat/chat-log.sqlite3"));
}

using Files = std::map<std::string, std::string>;

// Every file below the folder (hidden ones too), by its path there, with
// its bytes.
Files filesIn(const std::string& folder) {
  Files files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (!entry.is_directory()) files[fs::relative(entry.path(), folder).string()] = readFile(entry.path().string());
  return files;
}

void writeFiles(const std::string& folder, const Files& files) {
  for (const auto& [name, text] : files) writeFile(folder + name, text);
}

// A source tree of its own for the lay-out script: the script beside a
// scripts/ folder that a test changes between layouts, as a new version
// does.
struct SourceTree {
  testing::TempDir dir;
  SourceTree() {
    fs::create_directories(dir.file("tools"));
    fs::copy_file(kLayOut, dir.file("tools/lay-out.sh"));
  }
  std::string layOutScript() const { return dir.file("tools/lay-out.sh"); }
  // The shipped scripts become exactly these.
  void ship(const Files& scripts) const {
    fs::remove_all(dir.file("scripts"));
    fs::create_directories(dir.file("scripts"));
    writeFiles(dir.file("scripts/"), scripts);
  }
};

const std::string kBuiltProgram = std::string(TARNWICK_BINARY_DIR) + "/bin/tarnwick";

// The line for a copy kept because it differs from a changed shipped script.
std::string keptLine(const std::string& resources, const std::string& name) {
  return "Kept your " + name + ", which differs from the new shipped one: compare " + resources + "scripts/" + name +
         " with " + resources + "scripts-default/" + name;
}

TEST(PlayerTree, AShippedScriptChangedBetweenLayoutsReplacesOnlyCopiesThePlayerNeverEdited) {
  SourceTree source;
  testing::TempDir tree;
  const std::string resources = tree.file("Resources/");
  const std::string log = tree.file("lay-out.txt");
  source.ship({{"unedited.lua", "v1"}, {"edited.lua", "v1"}, {"unchanged.lua", "same"}, {"removed.lua", "v1"},
               {"sub/unedited.lua", "v1"}});
  ASSERT_EQ(layOut({kBuiltProgram, tree.path()}, log, source.layOutScript()), 0) << readFile(log);
  EXPECT_EQ(readFile(log), "");
  // The player edits two scripts and adds one of their own; then a new
  // version changes three shipped scripts, removes one and adds one.
  writeFiles(resources + "scripts/", {{"edited.lua", "mine"}, {"unchanged.lua", "mine too"}, {"own.lua", "my own"}});
  const Files shipped = {{"unedited.lua", "v2"}, {"edited.lua", "v2"}, {"unchanged.lua", "same"},
                         {"added.lua", "new"},   {"sub/unedited.lua", "v2"}};
  source.ship(shipped);
  ASSERT_EQ(layOut({kBuiltProgram, tree.path()}, log, source.layOutScript()), 0) << readFile(log);

  EXPECT_EQ(filesIn(resources + "scripts"), (Files{{"unedited.lua", "v2"},
                                                   {"sub/unedited.lua", "v2"},
                                                   {"edited.lua", "mine"},
                                                   {"unchanged.lua", "mine too"},
                                                   {"own.lua", "my own"},
                                                   {"removed.lua", "v1"},
                                                   {"added.lua", "new"}}));
  EXPECT_EQ(filesIn(resources + "scripts-default"), shipped);
  EXPECT_EQ(testing::splitLines(readFile(log)), std::vector<std::string>{keptLine(resources, "edited.lua")});
  for (const auto& entry : fs::directory_iterator(resources))
    EXPECT_THAT(entry.path().filename().string(), ::testing::AnyOf("scripts", "scripts-default"));
}

// A layout stopped halfway (Ctrl-C, a full disk) leaves a state the next
// layout finishes: the shipped change still reaches the unedited copies, the
// edited one is kept, and the build tree is not taken over again.
TEST(PlayerTree, ALayoutStoppedHalfwayIsFinishedByTheNext) {
  struct Case {
    const char* what;
    Files scripts;          // Resources/scripts/ as the stopped run left it
    bool oldDefaultsAside;  // the old scripts-default/ was being replaced
  };
  // same.lua did not change in shipping, so its edit goes without a line.
  const Files old = {{"a.lua", "v1"}, {"b.lua", "v1"}, {"edited.lua", "v1"}, {"same.lua", "s"}};
  const Files shipped = {{"a.lua", "v2"}, {"b.lua", "v2"}, {"edited.lua", "v2"}, {"same.lua", "s"}};
  const Files done = {{"a.lua", "v2"}, {"b.lua", "v2"}, {"edited.lua", "mine"}, {"same.lua", "my s"}};
  const Case cases[] = {
      {"stopped among the scripts", {{"a.lua", "v2"}, {"b.lua", "v1"}, {"edited.lua", "mine"}, {"same.lua", "my s"}},
       false},
      {"stopped while replacing scripts-default", done, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SourceTree source;
    source.ship(shipped);
    testing::TempDir tree;
    const std::string resources = tree.file("Resources/");
    writeFiles(resources + (c.oldDefaultsAside ? ".scripts-default.old/" : "scripts-default/"), old);
    writeFiles(resources + "scripts/", c.scripts);
    writeFiles(resources + ".scripts-default.new/", {{"a.lua", "half"}});
    testing::TempDir former;
    writeFile(former.file("logs/info/http-log.txt"), "taken over already");
    const std::string log = tree.file("lay-out.txt");
    ASSERT_EQ(layOut({kBuiltProgram, tree.path(), former.path()}, log, source.layOutScript()), 0) << readFile(log);
    EXPECT_EQ(filesIn(resources + "scripts"), done);
    EXPECT_EQ(filesIn(resources + "scripts-default"), shipped);
    EXPECT_EQ(testing::splitLines(readFile(log)), std::vector<std::string>{keptLine(resources, "edited.lua")});
    EXPECT_FALSE(fs::exists(resources + "logs"));
    for (const auto& entry : fs::directory_iterator(resources))
      EXPECT_THAT(entry.path().filename().string(), ::testing::AnyOf("scripts", "scripts-default"));
  }
}

// What the layout makes and copies is the player's alone, whatever the
// umask it runs under (022 here) and the modes of what it takes over.
TEST(PlayerTree, WhatTheLayoutMakesAndTakesOverIsPrivate) {
  testing::TempDir former;
  writeFiles(former.path(), {{"scripts/printer.lua", "-- mine"},
                             {"logs/info/http-log.txt", "a line"},
                             {"logs/parsed/parsed-log-X-1.json", "{}"},
                             {"cache/data/last_update", "failed"}});
  for (const auto& entry : fs::recursive_directory_iterator(former.path()))
    fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
  testing::TempDir tree;
  const std::string dir = tree.file("data");
  const std::string log = tree.file("lay-out.txt");
  ASSERT_EQ(layOut({kBuiltProgram, dir, former.path()}, log), 0) << readFile(log);
  ASSERT_EQ(layOut({kBuiltProgram, dir, former.path()}, log), 0) << readFile(log);  // and once more

  EXPECT_EQ(readFile(dir + "/Resources/logs/info/http-log.txt"), "a line");
  std::vector<std::string> entries{dir};
  for (const auto& entry : fs::recursive_directory_iterator(dir)) entries.push_back(entry.path().string());
  for (const std::string& path : entries) {
    const fs::perms mode = fs::status(path).permissions();
    const bool searchable = fs::is_directory(path) || path == dir + "/bin/tarnwick";
    EXPECT_EQ(static_cast<int>(mode), searchable ? 0700 : 0600) << path;
  }
}

// tools/run.sh with TARNWICK_DIRECTORY set but empty ends as the program's
// start does, and lays nothing out (not in the home folder either).
TEST(PlayerTree, RunWithAnEmptyDataFolderSettingEndsTheStart) {
  testing::TempDir home;
  const BuildTree build;
  const std::string output = home.file("run.txt");
  std::vector<std::string> environment{"TARNWICK_DIRECTORY=", "TARNWICK_BUILT_PROGRAM=" + build.program(),
                                       "HOME=" + home.path(), "PATH=/usr/bin:/bin",
                                       // Should the program start after all, it ends at once.
                                       "TARNWICK_PORT=not a port"};
  const pid_t pid = testing::spawnChild({"/bin/bash", std::string(TARNWICK_SOURCE_DIR) + "/tools/run.sh"},
                                        &environment, testing::ChildOutput::file(output),
                                        testing::ChildOutput::descriptor(STDOUT_FILENO));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(testing::splitLines(readFile(output)),
            std::vector<std::string>{"mainError: TARNWICK_DIRECTORY is \"\": names no folder"});
  EXPECT_FALSE(fs::exists(home.file(".tarnwick")));
}

}  // namespace
}  // namespace tarnwick
