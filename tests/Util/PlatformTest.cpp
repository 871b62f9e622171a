#include "Util/Platform.h"

#include <sys/resource.h>
#include <sys/stat.h>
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
  const mode_t umaskBefore = ::umask(027);
  fs::path during;
  unsigned playerUmask = 0;
  EXPECT_EQ(runPlatformMain([&](unsigned given) {
              during = fs::current_path();
              playerUmask = given;
              return 7;
            }),
            7);
  // The action learns the umask the process had; the process's own is private.
  EXPECT_EQ(::umask(umaskBefore), kPrivateUmask);
  fs::current_path(before);
  EXPECT_EQ(fs::canonical(during), fs::canonical(TARNWICK_BINARY_DIR "/Resources"));
  EXPECT_EQ(playerUmask, 027u);
}

TEST(Platform, LaunchBrowserStartsTheOpenerWithoutShell) {
  for (const char* missing : {"tarnwick-no-such-opener", "/tarnwick-no-such-folder/opener", "/"})
    EXPECT_THROW(launchBrowser("http://localhost:18481/", 022, missing), std::system_error) << missing;
  // "true" ignores its argument and ends; the call returns at once.
  EXPECT_NO_THROW(launchBrowser("http://localhost:18481/", 022, "true"));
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
