/*
 * Checks that passwords and cookie values give way to kSecretMask while the text around them stays
 * as it was. One name rule, isSecretParam, is held against the pair list, query, URI and free-text
 * functions together, so a change to the rule has to show in each of them. The tests share no
 * state, and most walk a table of inputs and expected results.
 */
#include "Util/Mask.h"

#include <gtest/gtest.h>

#include "Util/Form.h"
#include "Util/PrintedNotation.h"

namespace tarnwick {
namespace {

// Order and duplicate names survive, and an empty password gets the mask as well, so the result
// does not tell that it was empty. An absent list stays absent.
TEST(Mask, PasswordParamsAreMaskedAndEverythingElseKept) {
  const NameValuePairs params{{"loginname", "me"}, {"password", "s3cret"}, {"Password", "x"}, {"password", ""}};
  EXPECT_EQ(maskPasswordParams(params), (NameValuePairs{{"loginname", "me"},
                                                        {"password", std::string(kSecretMask)},
                                                        {"Password", std::string(kSecretMask)},
                                                        {"password", std::string(kSecretMask)}}));
  EXPECT_EQ(maskPasswordParams(std::optional<NameValuePairs>()), std::nullopt);
}

// Every name holding "pass" in any case is secret, and so is the challenge
// login's "response" (a digest from which a word list recovers the
// password); the same rule holds for form pairs, queries and URIs.
TEST(Mask, SecretParamsByNameAndThePathOfTheLogin) {
  struct Case {
    std::string name;
    std::string path;
    // Whether the value is masked for this name on this path. With an empty path no page is known,
    // and "response" then counts as an ordinary name.
    bool secret;
  };
  const Case cases[] = {
      {"password", "/x.php", true},       {"PASSWORD", "", true},
      {"oldpassword", "/account.php", true}, {"newpassword", "/account.php", true},
      {"new_passwd2", "", true},          {"Passphrase", "", true},
      {"bypass", "", true},               {"response", "/login.php", true},
      {"response", "/main.php", false},   {"response", "", false},
      {"Response", "/login.php", false},  {"challenge", "/login.php", false},
      {"loginname", "/login.php", false}, {"pas", "", false},
      {"p_ass", "", false},               {"pwd", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.path);
    const std::string shown = c.secret ? std::string(kSecretMask) : "v";
    EXPECT_EQ(isSecretParam(c.name, c.path), c.secret);
    EXPECT_EQ(maskPasswordParams({{"a", "1"}, {c.name, "v"}}, c.path), (NameValuePairs{{"a", "1"}, {c.name, shown}}));
    EXPECT_EQ(maskQueryPasswords("a=1&" + c.name + "=v", c.path), "a=1&" + c.name + "=" + shown);
    if (!c.path.empty()) {
      EXPECT_EQ(shownUri(parse_uri_or_fail("http://h" + c.path + "?" + c.name + "=v")),
                "http://h" + c.path + "?" + c.name + "=" + shown);
      EXPECT_EQ(maskTextPasswords("proxy:" + c.path + "?" + c.name + "=v"),
                "proxy:" + c.path + "?" + c.name + "=" + shown);
    }
  }
}

TEST(Mask, QueriesMaskPasswordValuesByTheirDecodedName) {
  struct Case {
    const char* query;
    // The name is decoded only for the comparison and stays as written: %77 is "w", so pass%77ord
    // counts as password. The value is replaced up to the next "&", and a bare name gains "=" and
    // the mask.
    const char* masked;
  } cases[] = {
      {"a=1&password=x&b=2", "a=1&password=********&b=2"},
      {"pass%77ord=x%26y", "pass%77ord=********"},
      {"password", "password=********"},
      {"passwords=x&xpassword=y&pwd=z", "passwords=********&xpassword=********&pwd=z"},
      {"&&password=", "&&password=********"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maskQueryPasswords(c.query), c.masked) << c.query;
    // Reads the masked query back as a form, so the mask must also come out unchanged after
    // decoding.
    for (const auto& [name, value] : formDecode(maskQueryPasswords(c.query))) {
      if (isSecretParam(name, "")) {
        EXPECT_EQ(value, kSecretMask);
      }
    }
  }
}

TEST(Mask, ShownUrisHideTheUserPartPasswordAndQueryPasswords) {
  struct Case {
    const char* uri;
    // The password runs from the first ":" of the user part, so p:q goes as a whole. An empty one
    // stays empty here, unlike an empty query value.
    const char* shown;
  } cases[] = {
      {"http://u:p@h/x", "http://u:********@h/x"},
      {"http://u:p:q@h:8080", "http://u:********@h:8080"},
      {"//u:p@h/x?password=y#f", "//u:********@h/x?password=********#f"},
      {"http://h/login.php?password=x#f", "http://h/login.php?password=********#f"},
      {"http://u@h/", "http://u@h/"},
      {"http://u:@h/", "http://u:@h/"},
      {"http://h:80/", "http://h:80/"},
      {"/p?", "/p?"},
      {"/a?b#c", "/a?b#c"},
  };
  for (const Case& c : cases) {
    const Uri uri = parse_uri_or_fail(c.uri);
    EXPECT_EQ(shownUri(uri), c.shown) << c.uri;
    EXPECT_EQ(maskUriPasswords(uri).toString(), c.shown) << c.uri;
    EXPECT_EQ(uri.toString(), c.uri);  // the URI itself keeps its secrets
  }
  EXPECT_EQ(maskUserInfoPassword("me:pw@h:80"), "me:********@h:80");
  // Without an "@" the colon belongs to the port, and nothing is masked.
  EXPECT_EQ(maskUserInfoPassword("h:80"), "h:80");
}

TEST(Mask, FreeTextsMaskEveryUriTheyHold) {
  struct Case {
    const char* text;
    // In a:b@c@h the password ends at the last "@", so b@c is masked. A "//" inside a path starts
    // no host part, and a space right after "?" leaves the words behind it alone.
    const char* masked;
  } cases[] = {
      {"fetchpage: /login.php?password=x&a=1 [x] /b?password=y#z",
       "fetchpage: /login.php?password=********&a=1 [x] /b?password=********#z"},
      {"\"/l?password=q\"", "\"/l?password=********\""},
      {"why? password=x", "why? password=x"},
      {"fetchpage: http://me:hunter2@h/x?password=y", "fetchpage: http://me:********@h/x?password=********"},
      {"proxy://me:hunter2@h:80/p", "proxy://me:********@h:80/p"},
      {"\"//me:hunter2@h\" and \"http://a:b@c@h?q\"", "\"//me:********@h\" and \"http://a:********@h?q\""},
      {"/go?to=http://me:hunter2@h/", "/go?to=http://me:********@h/"},
      {"/a//me:pw@h mailto:me@h http://me@h http://me:@h", "/a//me:pw@h mailto:me@h http://me@h http://me:@h"},
  };
  for (const Case& c : cases) EXPECT_EQ(maskTextPasswords(c.text), c.masked) << c.text;
}

TEST(Mask, SecretsInsideNestedValuesAndCookieHeaders) {
  const std::optional<std::pair<Uri, NameValuePairs>> value =
      std::make_pair(parse_uri_or_fail("/x?password=1"), NameValuePairs{{"password", "2"}});
  EXPECT_EQ(printValue(maskSecrets(value)), "Just (/x?password=********,[(\"password\",\"********\")])");
}

TEST(Mask, CookieValuesNeverShow) {
  // Each pair of a cookie text loses its value; in a Set-Cookie value only the first pair is the
  // cookie, and attributes such as path=/ stay readable.
  EXPECT_EQ(maskCookieText("PHPSESSID=abc; appserver=x1; flag"), "PHPSESSID=********; appserver=********; flag");
  EXPECT_EQ(maskSetCookieValue("PHPSESSID=abc; path=/; HttpOnly"), "PHPSESSID=********; path=/; HttpOnly");
  EXPECT_EQ(maskSetCookieHeaders({{"set-COOKIE", "a=1"}, {"Content-Type", "text/html"}}),
            (NameValuePairs{{"set-COOKIE", "a=********"}, {"Content-Type", "text/html"}}));
}

}  // namespace
}  // namespace tarnwick
