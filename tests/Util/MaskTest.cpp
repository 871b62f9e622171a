#include "Util/Mask.h"

#include <gtest/gtest.h>

#include "Util/Form.h"
#include "Util/PrintedNotation.h"

namespace tarnwick {
namespace {

TEST(Mask, PasswordParamsAreMaskedAndEverythingElseKept) {
  const NameValuePairs params{{"loginname", "me"}, {"password", "s3cret"}, {"Password", "x"}, {"password", ""}};
  EXPECT_EQ(maskPasswordParams(params), (NameValuePairs{{"loginname", "me"},
                                                        {"password", std::string(kSecretMask)},
                                                        {"Password", "x"},
                                                        {"password", std::string(kSecretMask)}}));
  EXPECT_EQ(maskPasswordParams(std::optional<NameValuePairs>()), std::nullopt);
}

TEST(Mask, QueriesMaskPasswordValuesByTheirDecodedName) {
  struct Case {
    const char* query;
    const char* masked;
  } cases[] = {
      {"a=1&password=x&b=2", "a=1&password=********&b=2"},
      {"pass%77ord=x%26y", "pass%77ord=********"},
      {"password", "password=********"},
      {"passwords=x&xpassword=y", "passwords=x&xpassword=y"},
      {"&&password=", "&&password=********"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maskQueryPasswords(c.query), c.masked) << c.query;
    for (const auto& [name, value] : formDecode(maskQueryPasswords(c.query)))
      if (name == "password") EXPECT_EQ(value, kSecretMask);
  }
  EXPECT_EQ(maskUriPasswords(parse_uri_or_fail("http://h/login.php?password=x#f")).toString(),
            "http://h/login.php?password=********#f");
  EXPECT_EQ(maskUriPasswords(parse_uri_or_fail("/p?")).toString(), "/p?");
}

TEST(Mask, FreeTextsMaskEveryQueryTheyHold) {
  EXPECT_EQ(maskTextPasswords("fetchpage: /login.php?password=x&a=1 [x] /b?password=y#z"),
            "fetchpage: /login.php?password=********&a=1 [x] /b?password=********#z");
  EXPECT_EQ(maskTextPasswords("\"/l?password=q\""), "\"/l?password=********\"");
  EXPECT_EQ(maskTextPasswords("why? password=x"), "why? password=x");
}

TEST(Mask, SecretsInsideNestedValuesAndCookieHeaders) {
  const std::optional<std::pair<Uri, NameValuePairs>> value =
      std::make_pair(parse_uri_or_fail("/x?password=1"), NameValuePairs{{"password", "2"}});
  EXPECT_EQ(printValue(maskSecrets(value)), "Just (/x?password=********,[(\"password\",\"********\")])");
}

TEST(Mask, CookieValuesNeverShow) {
  EXPECT_EQ(maskCookieText("PHPSESSID=abc; appserver=x1; flag"), "PHPSESSID=********; appserver=********; flag");
  EXPECT_EQ(maskSetCookieValue("PHPSESSID=abc; path=/; HttpOnly"), "PHPSESSID=********; path=/; HttpOnly");
  EXPECT_EQ(maskSetCookieHeaders({{"set-COOKIE", "a=1"}, {"Content-Type", "text/html"}}),
            (NameValuePairs{{"set-COOKIE", "a=********"}, {"Content-Type", "text/html"}}));
}

}  // namespace
}  // namespace tarnwick
