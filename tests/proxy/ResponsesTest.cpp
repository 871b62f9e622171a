#include "proxy/Responses.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

const Header kHtml{"Content-Type", "text/html; charset=UTF-8"};
const Header kNoCache{"Cache-Control", "no-cache"};

TEST(Responses, BuildersFixStatusReasonAndHeaderOrder) {
  struct Case {
    const char* name;
    Response response;
    int code;
    Headers headers;
  };
  const Header location{"Location", "/main.php"};
  const Header cookie{"Set-Cookie", "PHPSESSID=1; path=/"};
  const Case cases[] = {
      {"plain without pairs", plainResponse("x"), 200, {}},
      {"plain keeps the caller's pairs", plainResponse("x", {kNoCache}), 200, {kNoCache}},
      {"html defaults", htmlResponse("x"), 200, {kHtml, kNoCache}},
      {"html extra content type stays first",
       htmlResponse("x", {{"Content-Type", "text/plain"}}),
       200,
       {{"Content-Type", "text/plain"}, kHtml, kNoCache}},
      {"redirect", redirectResponse("x", {location, cookie}), 302, {location, cookie, kHtml, kNoCache}},
      {"make", makeResponse(500, {kNoCache}, "x"), 500, {kNoCache}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.response.code, c.code);
    EXPECT_EQ(c.response.reason, "");
    EXPECT_EQ(c.response.headers, c.headers);
    EXPECT_EQ(c.response.body, "x");
  }
}

TEST(Responses, BodyBytesPassUnchanged) {
  const std::string body("a\0\xE9\xFF", 4);
  EXPECT_EQ(htmlResponse(body).body, body);
}

}  // namespace
}  // namespace tarnwick
