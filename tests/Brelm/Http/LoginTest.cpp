// The challenge-and-response login and the TLS request of the browser
// login, against the fake game server.
#include <gtest/gtest.h>

#include "Brelm/Http/GameFixture.h"
#include "TarnwickServer/Listener.h"
#include "Util/Md5.h"

namespace tarnwick {
namespace {

using testing::FakeServer;
using testing::GameTest;
using testing::TestPki;

// loginToServer is given the MD5 hex digest of the password, and the response it sends is a second
// MD5 over this digest, a colon and the challenge. The expected bodies below are built from it the
// same way.
const std::string kHash = md5_hex("secret");

TEST_F(GameTest, LoginSendsTheResponseAndJoinsTheCookies) {
  const LoginContext login{"UA", parse_uri_or_fail(fake.baseUrl())};
  // PHPSESSID leads the joined string, although the first hop had already set appserver.
  EXPECT_EQ(loginToServer(login, "tester", kHash, services), "PHPSESSID=sess1; appserver=www1");
  const std::vector<std::string> sent = fake.requests();
  // The lines below index into sent, so a wrong count has to stop the test here. The three are
  // "/", the login page it redirects to, and the POST.
  ASSERT_EQ(sent.size(), 3u);
  // "/" redirects to the login page; that hop carries the cookie "/" set.
  EXPECT_NE(sent[1].find("Cookie: appserver=www1\r\n"), std::string::npos);
  const std::string body =
      "loginname=tester&challenge=0123abcd&response=" + md5_hex(kHash + ":0123abcd") + "&secure=1&loggingin=Yup.";
  // Compared byte for byte, so header order counts too: Connection comes first and Host last, and
  // the target is the full address rather than just the path.
  EXPECT_EQ(sent[2], "POST " + fake.baseUrl() +
                         "/login.php HTTP/1.1\r\nConnection: close\r\nUser-Agent: UA\r\n"
                         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nHost: 127.0.0.1:" + std::to_string(fake.port()) +
                         "\r\n\r\n" + body);
  // A wrong hash: the server sets no cookie.
  EXPECT_EQ(loginToServer(login, "tester", md5_hex("wrong"), services), std::nullopt);
}

TEST_F(GameTest, LoginChallengeFieldCounts) {
  const LoginContext login{"UA", parse_uri_or_fail(fake.baseUrl())};
  // A challenge field with an empty value is still a challenge: the login goes ahead, and the
  // response covers the digest and a bare colon.
  fake.control("challenge=");
  EXPECT_EQ(loginToServer(login, "tester", kHash, services), "PHPSESSID=sess1; appserver=www1");
  EXPECT_NE(fake.requests().back().find("&challenge=&response=" + md5_hex(kHash + ":") + "&"), std::string::npos);
  // The page must hold exactly one challenge field; with none or two the login throws rather than
  // choosing.
  for (const std::string count : {"0", "2"}) {
    fake.control("challenges=" + count);
    EXPECT_THROW(loginToServer(login, "tester", kHash, services), InternalConsistencyError) << count;
  }
}

TEST(SecureLogin, SingleSecureReqGoesOverTlsAndKeepsCookiesAndLocation) {
  TestPki pki;
  // Given a certificate, this server speaks TLS; the one below speaks plain HTTP and plays the
  // outbound proxy.
  FakeServer secure(pki.good());
  FakeServer proxy;
  CapturingConsole console;
  ManualClock clock(makeUtcTimestamp(2012, 1, 1, 0, 0, 0));
  MapSettings settings({{"SSL_CERT_FILE", pki.caFile()}, {"TARNWICK_NETWORK_TIMEOUT", "5"}});
  const Services services{console, clock, settings};
  const std::string authority = "localhost:" + std::to_string(secure.port());
  const RequestContext context{std::nullopt, "UA", parse_uri_or_fail("https://" + authority)};
  // Directly, then through the outbound proxy's CONNECT tunnel.
  for (const bool viaProxy : {false, true}) {
    SCOPED_TRACE(viaProxy ? "through the proxy" : "directly");
    // services was built before this change, so the second pass relies on the setting being looked
    // up when the request is made.
    if (viaProxy) settings.set("TARNWICK_USE_PROXY_SERVER", "127.0.0.1:" + std::to_string(proxy.port()));
    const PageResult answer =
        singleSecureReq(parse_uri_or_fail("/login.php"), Params{{"loginname", "tester"}, {"password", "secret"}},
                        context, false, services);
    // The address is still that of the login page and Location is among the headers, so the
    // redirect is handed back, not followed.
    EXPECT_EQ(answer.uri.toString(), "https://" + authority + "/login.php");
    EXPECT_EQ(answer.headers, (HeaderList{{"Location", "/main.php"},
                                          {"Set-Cookie", "PHPSESSID=sess" + std::string(viaProxy ? "2" : "1") +
                                                             "; path=/; httponly"},
                                          {"Set-Cookie", "appserver=www1; path=/"}}));
  }
  // The proxy sees one CONNECT, from the second pass; the login itself travels inside the tunnel.
  EXPECT_EQ(proxy.requests(),
            std::vector<std::string>{"CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"});
  EXPECT_EQ(secure.requests().size(), 2u);
}

// The browser login goes over TLS whatever the address's scheme; when that
// is another port than the address names, a failure says where it went.
TEST(SecureLogin, AFailureNamesTheTlsPortWhenTheAddressNamesAnother) {
  CapturingConsole console;
  ManualClock clock(makeUtcTimestamp(2012, 1, 1, 0, 0, 0));
  MapSettings settings({{"TARNWICK_NETWORK_TIMEOUT", "5"}});
  const Services services{console, clock, settings};
  // The temporary listener is gone at the end of this statement, so nothing listens on the port
  // and a connection to it fails.
  const std::string closed = std::to_string(Listener(0).port());  // released again at once
  struct Case {
    std::string base;
    std::string note;
  };
  // The http address names the closed port but the login goes to 443, so the note is due. The
  // https address is used with its own port, so there is nothing to explain.
  const Case cases[] = {
      {"http://127.0.0.1:" + closed, " (the login is sent over https to 127.0.0.1:443)"},
      {"https://127.0.0.1:" + closed, ""},
  };
  for (const Case& c : cases) {
    const RequestContext context{std::nullopt, "UA", parse_uri_or_fail(c.base)};
    try {
      singleSecureReq(parse_uri_or_fail("/login.php"), Params{{"loginname", "tester"}}, context, false, services);
      ADD_FAILURE() << "a login reached " << c.base;
    } catch (const TarnwickException& e) {
      // Needed beside the check below, because every string ends with an empty note: only this
      // line notices an unwanted one.
      EXPECT_EQ(e.display().find("the login is sent over https") != std::string::npos, !c.note.empty())
          << e.display();
      EXPECT_TRUE(e.display().ends_with(c.note)) << e.display();
    }
  }
}

}  // namespace
}  // namespace tarnwick
