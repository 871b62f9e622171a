#include "Util/Uri.h"

#include <gtest/gtest.h>

#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

TEST(Uri, ComponentsKeepTheirText) {
  const Uri u = parse_uri_or_fail("http://u:p@Host.Example:8080/a/b.php?x=1&y=%41#frag");
  EXPECT_EQ(u.scheme, "http:");
  ASSERT_TRUE(u.authority);
  EXPECT_EQ(u.authority->userInfo, "u:p@");
  EXPECT_EQ(u.authority->regName, "Host.Example");
  EXPECT_EQ(u.authority->port, ":8080");
  EXPECT_EQ(u.path, "/a/b.php");
  EXPECT_EQ(u.query, "?x=1&y=%41");
  EXPECT_EQ(u.fragment, "#frag");
  EXPECT_EQ(u.host(), "host.example");
  EXPECT_EQ(u.toString(), "http://u:p@Host.Example:8080/a/b.php?x=1&y=%41#frag");
}

TEST(Uri, RoundTripsTable) {
  for (const char* text : {"/login.php", "/x?", "?a=b", "", "main.php", "https://h/", "http://h", "//h/p",
                           "http://[::1]:80/p", "/p#", "mailto:a@b"}) {
    auto u = parseUriReference(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(u->toString(), text);
  }
}

TEST(Uri, RejectsNonUris) {
  for (const char* text : {"http://a b/", "/a b", "%zz", "http://h/<x>"}) {
    EXPECT_FALSE(parseUriReference(text)) << text;
  }
  EXPECT_FALSE(parseAbsoluteUri("/relative"));
  EXPECT_THROW(parse_uri_or_fail("a b"), InternalConsistencyError);
}

TEST(Uri, Resolution) {
  const Uri base = parse_uri_or_fail("https://game.example/dir/page.php?q=1");
  const struct {
    const char* ref;
    const char* expected;
  } cases[] = {
      {"/login.php", "https://game.example/login.php"},
      {"other.php?a=1", "https://game.example/dir/other.php?a=1"},
      {"../up.php", "https://game.example/up.php"},
      {"http://elsewhere.example/x", "http://elsewhere.example/x"},
      {"?z=2", "https://game.example/dir/page.php?z=2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveUri(parse_uri_or_fail(c.ref), base).toString(), c.expected) << c.ref;
  }
}

}  // namespace
}  // namespace tarnwick
