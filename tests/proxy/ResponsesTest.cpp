/*
 * Checks the functions that build replies to the browser and those that add or replace headers on
 * a finished reply. The tests compare complete header lists, so an extra, missing or moved pair
 * fails as surely as a wrong value. Two tables drive most of it: one runs over the builders, the
 * other over the content type chosen from the game's headers and the page's final address.
 */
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
  // The caller's pairs come first and a builder's defaults follow without replacing them: an extra
  // text/plain passed to htmlResponse leaves two Content-Type pairs, text/plain and then kHtml.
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
  // The explicit length 4 keeps the NUL and the two bytes after it; without it the string would
  // end after "a" and the test would prove little.
  const std::string body("a\0\xE9\xFF", 4);
  EXPECT_EQ(htmlResponse(body).body, body);
}

TEST(Responses, SafetyHeadersComeLast) {
  const Response response = withSafetyHeaders(htmlResponse("page"));
  EXPECT_EQ(response.headers, (Headers{kHtml,
                                       kNoCache,
                                       {"X-Frame-Options", "SAMEORIGIN"},
                                       {"X-Content-Type-Options", "nosniff"},
                                       {"Referrer-Policy", "same-origin"}}));
  EXPECT_EQ(response.body, "page");
}

// A game reply that is not HTML keeps its type, so that nosniff does not
// make the browser refuse a script or a style sheet.
TEST(Responses, GameContentTypeTable) {
  struct Case {
    // The path's extension decides only when the game sent no Content-Type: "/x.js" sent as
    // text/html stays HTML, while "/scripts/x.js?v=2" without a type becomes text/javascript, its
    // query ignored.
    std::string finalUri;
    Headers game;
    std::string type;
  };
  const Case cases[] = {
      {"/main.php", {{"Content-Type", "text/html; charset=UTF-8"}}, kHtml.second},
      {"/main.php", {{"content-type", "TEXT/HTML"}}, kHtml.second},
      {"/main.php", {{"Server", "x"}}, kHtml.second},
      {"/main.php", {}, kHtml.second},
      {"/api.php", {{"Content-Type", "application/json"}}, "application/json"},
      {"/x.js", {{"Content-Type", "application/javascript"}}, "application/javascript"},
      {"/x.js", {{"Content-Type", "text/html"}}, kHtml.second},
      {"/scripts/x.js?v=2", {}, "text/javascript"},
      {"/styles/A.CSS", {}, "text/css"},
      {"/i/pic.png", {}, "image/png"},
      {"/i/pic.jpeg", {}, "image/jpeg"},
      {"/favicon.ico", {}, "image/x-icon"},
      {"/page.php.txt", {}, kHtml.second},
      // A control byte from the network never reaches the browser.
      {"/api.php", {{"Content-Type", std::string("application/json\rX-Other: 1", 26)}}, kHtml.second},
      {"/api.php", {{"Content-Type", std::string("text/plain\0", 11)}}, kHtml.second},
  };
  for (const Case& c : cases) {
    const Response response = withGameContentType(htmlResponse("p"), parse_uri_or_fail(c.finalUri), c.game);
    // Expecting exactly two pairs shows that the chosen type takes the place of htmlResponse's own
    // Content-Type instead of joining it, and that Cache-Control survives.
    EXPECT_EQ(response.headers, (Headers{{"Content-Type", c.type}, kNoCache})) << c.finalUri;
  }
}

}  // namespace
}  // namespace tarnwick
