// The layer check (tools/check-layers.py) on git checkouts: besides the
// includes, it fails on any two tracked paths, files or folders, that
// differ only by case, since a case-insensitive file system keeps only one
// of them; the project's own checkout passes it.
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "Logging/LoggingFixture.h"
#include "Util/TempDir.h"
#include "support/Spawn.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::readFile;

// Runs the program, its output into the file; its exit status.
int run(const std::vector<std::string>& argv, const std::string& output) {
  const pid_t pid = testing::spawnChild(argv, nullptr, testing::ChildOutput::file(output),
                                        testing::ChildOutput::descriptor(STDOUT_FILENO));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int layerCheck(const std::string& root, const std::string& output) {
  return run({"/usr/bin/python3", std::string(TARNWICK_SOURCE_DIR) + "/tools/check-layers.py", root}, output);
}

TEST(LayerCheck, PathsThatDifferOnlyByCaseFailIt) {
  const std::string clash = ": differ only by case; a case-insensitive file system keeps one of them";
  struct Case {
    std::vector<std::string> files;
    int status;
    std::string line;  // a line of the output
  };
  const Case cases[] = {
      {{"src/Startup/Main.cpp", "src/Startup/main.cpp"}, 1, "src/Startup/Main.cpp and src/Startup/main.cpp" + clash},
      {{"docs/a.md", "Docs/b.md", "src/Util/x.h"}, 1, "Docs and docs" + clash},
      {{"src/Startup/Main.cpp", "src/Startup/ProgramEntry.cpp"}, 0,
       "layer check passed: 2 files, every include points down the stack, no paths differ only by case"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testing::TempDir checkout;
    for (const std::string& file : c.files) {
      fs::create_directories(fs::path(checkout.file(file)).parent_path());
      std::ofstream(checkout.file(file)) << "";
    }
    const std::string output = checkout.file("output.txt");
    ASSERT_EQ(run({"/usr/bin/git", "-C", checkout.path(), "init", "-q"}, output), 0) << readFile(output);
    for (const std::string& file : c.files)
      ASSERT_EQ(run({"/usr/bin/git", "-C", checkout.path(), "add", file}, output), 0) << readFile(output);
    EXPECT_EQ(layerCheck(checkout.path(), output), c.status) << readFile(output);
    EXPECT_THAT(readFile(output), HasSubstr(c.line + "\n"));
  }
}

TEST(LayerCheck, TheProjectPassesIt) {
  testing::TempDir tmp;
  const std::string output = tmp.file("output.txt");
  EXPECT_EQ(layerCheck(TARNWICK_SOURCE_DIR, output), 0) << readFile(output);
}

}  // namespace
}  // namespace tarnwick
