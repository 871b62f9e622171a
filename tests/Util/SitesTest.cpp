/*
 * Checks that siteBase prefers the TARNWICK_SITE setting, drops its trailing slash, and leaves the
 * other site at its own default.
 */
#include "Util/Sites.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(Sites, SettingOrDefaultWithoutTrailingSlash) {
  MapSettings settings;
  EXPECT_EQ(siteBase(settings, kMakerSite), "http://www.tarnwick.example");
  settings.set("TARNWICK_SITE", "http://127.0.0.1:8080/");
  EXPECT_EQ(siteBase(settings, kMakerSite), "http://127.0.0.1:8080");
  EXPECT_EQ(siteBase(settings, kFaxbotSite), "http://faxbot.example");
}

}  // namespace
}  // namespace tarnwick
