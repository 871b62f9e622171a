#include "Util/Platform.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// The descriptor limit starts at the hard limit, so that many browser
// connections do not run the proxy out of descriptors.
TEST(Platform, DescriptorLimitIsRaisedToTheHardLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max > 512) {
    limit.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  raiseDescriptorLimit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, after.rlim_max);
}

}  // namespace
}  // namespace tarnwick
