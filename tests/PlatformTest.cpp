#include "Platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

TEST(Platform, ExecutableDirectoryAndResources) {
  // The test binary lives in <build>/bin beside <build>/Resources.
  EXPECT_EQ(fs::canonical(executableDirectory()), fs::canonical(TARNWICK_BINARY_DIR "/bin"));
  const fs::path before = fs::current_path();
  fs::path during;
  EXPECT_EQ(runPlatformMain([&] {
              during = fs::current_path();
              return 7;
            }),
            7);
  fs::current_path(before);
  EXPECT_EQ(fs::canonical(during), fs::canonical(TARNWICK_BINARY_DIR "/Resources"));
}

TEST(Platform, LaunchBrowserStartsTheOpenerWithoutShell) {
  EXPECT_THROW(launchBrowser("http://localhost:18481/", "tarnwick-no-such-opener"), std::system_error);
  // "true" ignores its argument and ends; the call returns at once.
  EXPECT_NO_THROW(launchBrowser("http://localhost:18481/", "true"));
}

}  // namespace
}  // namespace tarnwick
