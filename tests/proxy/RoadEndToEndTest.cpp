// The page road against the fake game server on 127.0.0.1, through the real
// game-server client (request workers, status loads, the logins over plain
// HTTP and TLS); scripts and the state store are stand-ins.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "HardcodedGameStuff/MessageBoxes.h"
#include "proxy/ChatHandler.h"
#include "proxy/GameRoadFixture.h"
#include "proxy/RequestRecord.h"
#include "Util/Form.h"

namespace tarnwick {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RoadEndToEndTest;

const std::string kLayoutMarker(kContentBlockMarker);

// What a successful login hands the browser, over plain HTTP or TLS: the
// redirect to the main page with the new session's cookies.
const HeaderList kLoginRedirectHeaders{{"Location", "/main.php"},
                                       {"Set-Cookie", "PHPSESSID=sess1; path=/; httponly"},
                                       {"Set-Cookie", "appserver=www1; path=/"},
                                       {"Content-Type", "text/html; charset=UTF-8"},
                                       {"Cache-Control", "no-cache"}};

// A text literal with its NUL bytes.
template <size_t N>
std::string bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

TEST_F(RoadEndToEndTest, StatusIsLoadedOnceAndThenFollowsEachPage) {
  const RefType first = makeRefWith(parts, baseRef());
  const RefType second = makeRefWith(parts, baseRef());
  EXPECT_TRUE(first.stateValid);
  EXPECT_TRUE(second.stateValid);
  EXPECT_EQ(requestsFor("/api.php"), 1);
  EXPECT_TRUE(refProcessPage(second)(second, parse_uri_or_fail("/main.php"), std::nullopt).get().success);
  const RefType third = makeRefWith(parts, baseRef());
  EXPECT_TRUE(third.stateValid);
  EXPECT_EQ(requestsFor("/api.php"), 2);
  settle();

  // Logged out: the record says so, once.
  console.clear();
  const RefType stranger = makeRefWith(parts, baseRef("PHPSESSID=nobody"));
  EXPECT_FALSE(stranger.stateValid);
  EXPECT_THAT(console.lines(), Contains("loadstate exception: Not logged in"));
}

TEST_F(RoadEndToEndTest, PageBytesPassUnchangedAndAreLogged) {
  const Response reply = dispatch("/bytes.php?x=1");
  const std::string page = bytes("<html><body>\0caf\xe9 \xff\x80") + kLayoutMarker +
                           bytes("><tr><td>\0</td></tr></table></center></div></body></html>");
  EXPECT_EQ(reply.body, "printed:" + page);
  settle();
  EXPECT_EQ(pageLoadRows("requestedurl, retrievedurl, pagetext"),
            (std::vector<DbRow>{{"/bytes.php?x=1", baseUrl + "bytes.php?x=1", page}}));
}

TEST_F(RoadEndToEndTest, RedBoxesLandInFrontOfTheContentBlock) {
  simpleHTTPget("UA", parse_uri_or_fail(fake.baseUrl() + "/__pages?layout=1"), services);
  // Without a readable state the page goes from process-page.lua straight
  // to the browser.
  parts->state.loadState = [](const RefType&) { throw StateException(); };
  parts->scripts.process = [](const RefType&, const Uri&, const Uri&, const std::string&, const Params&) {
    return ScriptResult<std::string>(ScriptFailure{"m", "t"});
  };
  for (const std::string path : {"/fight.php", "/choice.php", "/main.php", "/afterlife.php", "/logout.php"}) {
    SCOPED_TRACE(path);
    const Response reply = dispatch(path);
    EXPECT_EQ(reply.body.rfind("<html><head><title>Brelm</title></head><body><center><table width=95%><tr><td>"
                               "<pre style=\"color: red\">process-page.lua error: m\nt</pre></td></tr></table>"
                               "</center><br>" +
                                   kLayoutMarker,
                               0),
              0u)
        << reply.body;
    settle();
  }
}

TEST_F(RoadEndToEndTest, LoginOverPlainHttpMakesTheNewSession) {
  fake.control("account=tester:d41d8cd98f00b204e9800998ecf8427e");
  const Response reply = dispatch("/login.php", Params{{"loginname", "tester"}, {"password", ""}}, std::nullopt);
  EXPECT_EQ(reply.code, 302);
  EXPECT_EQ(reply.headers, kLoginRedirectHeaders);
  EXPECT_THAT(console.lines(), Contains("Logging in..."));
  EXPECT_THAT(console.lines(), Contains("INFO: Logging in as Tester (ascension 5)"));
  // The login request carried no cookie; the status load the new one.
  const std::vector<std::string> requests = fake.requests();
  const auto login = std::find_if(requests.begin(), requests.end(),
                                  [](const std::string& r) { return r.find("login.php") != std::string::npos; });
  ASSERT_NE(login, requests.end());
  EXPECT_THAT(*login, Not(HasSubstr("Cookie:")));
  EXPECT_THAT(requests.back(), HasSubstr("Cookie: PHPSESSID=sess1; appserver=www1\r\n"));
  const ServerSessionType fresh = sessions.sessionFor("PHPSESSID=sess1; appserver=www1", baseUrl);
  EXPECT_TRUE(fresh.serverSessionData->lastApiStatus.get().has_value());
  EXPECT_FALSE(sessions.sessionFor(std::nullopt, baseUrl).serverSessionData->lastApiStatus.get().has_value());
  settle(std::nullopt);
}

class SecureRoadEndToEndTest : public RoadEndToEndTest {
 protected:
  static testing::TestPki& pki() {
    static testing::TestPki made;
    return made;
  }
  SecureRoadEndToEndTest() : RoadEndToEndTest(pki().good(), "localhost") {
    settings.set("SSL_CERT_FILE", pki().caFile());
  }
};

TEST_F(SecureRoadEndToEndTest, LoginOverTlsHandsOnLocationAndCookies) {
  const Response reply = dispatch("/login.php", Params{{"loginname", "tester"}, {"password", "secret"}}, std::nullopt);
  EXPECT_EQ(reply.code, 302);
  EXPECT_EQ(reply.headers, kLoginRedirectHeaders);
  EXPECT_THAT(console.lines(), Contains("Logging in over https..."));
  EXPECT_THAT(console.lines(), Contains("INFO: Logging in as Tester (ascension 5)"));
  settle(std::nullopt);
}

// A page that drips a byte every 0.2 seconds: its wait ends at the network
// limit with a text that says the answer did not complete, and its exchange
// is cancelled, so the session's next page is served at once instead of
// after the exchange limit.
TEST_F(RoadEndToEndTest, ATricklingPageIsCancelledAndTheNextPageIsServed) {
  settings.set("TARNWICK_NETWORK_TIMEOUT", "2");
  settings.set("TARNWICK_EXCHANGE_TIMEOUT", "300");
  EXPECT_THAT(dispatch("/__trickle?every=0.2&for=300").body,
              HasSubstr("process-page.lua exception: Network error: the answer from the game server did not complete "
                        "within 2 seconds (TARNWICK_NETWORK_TIMEOUT); the request was cancelled"));
  EXPECT_THAT(dispatch("/main.php").body, HasSubstr("main page"));
  settle();
}

TEST_F(RoadEndToEndTest, ChatTravelsIntactAndIsLogged) {
  parts->scripts.sendchat = [](const RefType&, const Uri&, const Params&) -> ScriptResult<std::string> {
    return std::string(kSendMarker) + "a#b&pwd=x \xe9";
  };
  const RefType chatBase = baseRef("PHPSESSID=sess1", "w");
  const Response sent =
      handleChat(parts, parse_uri_or_fail("/submitnewchat.php?pwd=abc123&graf=hi"), std::nullopt, chatBase);
  // The game server read back exactly the line and the pwd.
  EXPECT_THAT(sent.body, HasSubstr(R"("echo": [["pwd", "abc123"], ["graf", "a#b&pwd=x \u00e9"]])"));
  EXPECT_THAT(fake.requests().back(), HasSubstr("submitnewchat.php?pwd=abc123&graf=a%23b%26pwd%3Dx+%E9 HTTP/1.1"));

  const Response polled =
      handleChat(parts, parse_uri_or_fail("/newchatmessages.php?lasttime=0"), std::nullopt, chatBase);
  EXPECT_THAT(polled.body, HasSubstr("\"msg\":\"hello\""));

  const Response icon = handleChat(parts, parse_uri_or_fail("/favicon.ico"), std::nullopt, chatBase);
  EXPECT_EQ(icon.body, bytes("\0\0\1\0\1\0\x10\x10ICON\xff\xfe"));
  EXPECT_EQ(icon.headers.front(), (Header{"Content-Type", "application/json; charset=UTF-8"}));

  EXPECT_TRUE(channels->drain(std::chrono::seconds(10)));
  Database db(dirs.chatDb());
  EXPECT_EQ(query_db(console, db, "SELECT msg FROM other UNION ALL SELECT msg FROM public;"),
            (std::vector<DbRow>{{"a#b&pwd=x \xc3\xa9"}, {"hello"}}));
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// The road with the script host and the default scripts.
class ScriptedRoadEndToEndTest : public testing::RoadEndToEndTest {
 protected:
  ScriptedRoadEndToEndTest() {
    std::filesystem::copy(std::string(TARNWICK_SOURCE_DIR) + "/scripts", dirs.workDir + "scripts",
                          std::filesystem::copy_options::recursive);
    parts->scripts = realRoadParts()->scripts;
  }
  void TearDown() override {
    RoadEndToEndTest::TearDown();
    sessions.clearScriptCaches();
  }
};

// The page the browser asked for, through intercept.lua's page request: a
// game redirect to another site goes to the browser as that redirect, and
// the reply has the type the game gave the page, also when a script
// failed on it. A script's own page
// request (here automate.lua's, for "/news.php") still follows the
// redirect to the other site.
TEST_F(ScriptedRoadEndToEndTest, TheBrowsersPageKeepsTheGamesRedirectsToOtherSitesAndItsType) {
  testing::FakeServer other;
  const std::string away = "http://localhost:" + std::to_string(other.port()) + "/__echo";
  std::ofstream(dirs.workDir + "scripts/automate.lua", std::ios::trunc)
      << "return function(request)\n"
         "  if request.requestquery:find('automate=fail') then error('boom') end\n"
         "  if request.requestpath ~= '/news.php' then return request.text end\n"
         "  return (raw_submit_page('GET', '/__redirect', {{key = 'to', value = '" + away + "'}}))\n"
         "end\n";
  const std::string item = R"({"id":"1","name":"<img src=x onerror=alert(1)>"})";
  fake.control(formEncode({{"item", item}}));
  const HeaderList html{{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}};
  struct Case {
    std::string uri;
    int code;
    HeaderList headers;
    std::string body;  // a part of it
  };
  const Case cases[] = {
      {"/__redirect?" + formEncode({{"to", away}}), 302, {{"Location", away}, {"Cache-Control", "no-cache"}}, ""},
      {"/__redirect?" + formEncode({{"to", away}, {"code", "303"}}), 303,
       {{"Location", away}, {"Cache-Control", "no-cache"}}, ""},
      {"/__redirect?" + formEncode({{"to", "/main.php"}}), 200, html, "main page"},
      {"/api.php?what=item", 200, {{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}}, item},
      {"/api.php?what=item&automate=fail", 200, {{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}},
       "automate.lua error: "},
      {"/nowhere.php", 200, {{"Content-Type", "text/plain"}, {"Cache-Control", "no-cache"}}, "no such page"},
      {"/main.php", 200, html, "main page"},
      {"/news.php", 200, html, "Host: localhost:" + std::to_string(other.port()) + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const Response reply = dispatch(c.uri);
    EXPECT_EQ(reply.code, c.code) << reply.body;
    EXPECT_EQ(reply.headers, c.headers);
    EXPECT_THAT(reply.body, HasSubstr(c.body));
    settle();
  }
  // Only automate.lua's request reached the other site.
  EXPECT_EQ(other.requests().size(), 1u);
}

TEST_F(ScriptedRoadEndToEndTest, DefaultScriptsPassPagesAndChatThrough) {
  const std::string page = bytes("<html><body>\0caf\xe9 \xff\x80") + kLayoutMarker +
                           bytes("><tr><td>\0</td></tr></table></center></div></body></html>");
  EXPECT_EQ(dispatch("/bytes.php?x=1", Params{{"f", "\xe9"}}).body, page);
  EXPECT_EQ(dispatch("/tarnwick-automation-script?pwd=abc123").body,
            "<html><body><p>No automation script is installed.</p></body></html>");
  settle();
  // intercept.lua posts the query and body parameters to the path.
  EXPECT_EQ(pageLoadRows("requestedurl, parameters, pagetext"),
            (std::vector<DbRow>{{"/bytes.php", "[(\"x\",\"1\"),(\"f\",\"\\233\")]", page}}));

  const RefType chatBase = baseRef("PHPSESSID=sess1", "w");
  EXPECT_THAT(handleChat(parts, parse_uri_or_fail("/newchatmessages.php?lasttime=0"), std::nullopt, chatBase).body,
              HasSubstr("\"msg\":\"hello\""));
  EXPECT_THAT(handleChat(parts, parse_uri_or_fail("/submitnewchat.php?pwd=abc123&graf=hi+there"), std::nullopt,
                         chatBase)
                  .body,
              HasSubstr(R"("echo": [["pwd", "abc123"], ["graf", "hi there"]])"));
}

}  // namespace
}  // namespace tarnwick
