// The start-time repair of the modes earlier versions left: which data
// folders are the program's own to make private.
#include "Util/PrivateFiles.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Util/Console.h"
#include "Util/Settings.h"
#include "Util/TempDir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// The data folder itself is made private only when it is no folder that
// others share or that holds more than the program's data (the home
// folder, a folder with the sticky bit such as /tmp); its state/ is made
// private in every case.
TEST(PrivateFiles, OnlyADataFolderOfTheProgramsOwnIsMadePrivate) {
  struct Case {
    std::string name;
    fs::perms mode;
    bool isHome;
    fs::perms after;
  };
  const Case cases[] = {
      {"its own folder", fs::perms(0755), false, fs::perms(0700)},
      {"the home folder", fs::perms(0755), true, fs::perms(0755)},
      {"a shared folder", fs::perms(01777), false, fs::perms(01777)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir tmp;
    const std::string base = tmp.file("data/");
    fs::create_directories(base + "state");
    fs::permissions(base + "state", fs::perms(0755));
    fs::permissions(base, c.mode);
    MapSettings settings{{"TARNWICK_DIRECTORY", base}, {"HOME", c.isHome ? base : tmp.path()}};
    CapturingConsole console;
    makeOwnFilesPrivate(console, settings, tmp.file("Resources/"));
    EXPECT_EQ(fs::status(base).permissions(), c.after);
    EXPECT_EQ(fs::status(base + "state").permissions(), fs::perms(0700));
  }
}

}  // namespace
}  // namespace tarnwick
