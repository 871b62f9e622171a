// Game-server requests end to end: the worker road with timing lines,
// redirects, cookie scoping and the hop limit.
#include <gtest/gtest.h>

#include <algorithm>

#include "Brelm/Http/GameFixture.h"
#include "Util/Form.h"

namespace tarnwick {
namespace {

using testing::failureOf;
using testing::FakeServer;
using testing::GameTest;
using testing::TestPki;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(GameTest, HttpreqFetchesThroughTheWorkerAndTimesTheRequest) {
  loggedIn();
  const RefType ref = makeRef();
  // Without parameters the request is a GET; with them, as in the echo request below, it is a
  // POST. The false leaves the status alone, so the requests recorded by the fake are just the
  // pages.
  const RawRetrieveResult got = httpreq(ref, parse_uri_or_fail("/main.php"), std::nullopt, false, workDir);
  EXPECT_EQ(got.page.get().body, "main page");
  EXPECT_EQ(got.page.get().uri.toString(), fake.baseUrl() + "/main.php");
  const Params form{{"loginname", "tester"}, {"password", "secret"}};
  const std::string echoed = httpreq(ref, parse_uri_or_fail("/__echo"), form, false, workDir).page.get().body;
  // The echo page returns the request as it was received, so its body equals the last request the
  // fake has recorded.
  EXPECT_EQ(echoed, fake.requests().back());
  // The server gets the password; the log line shows the mask.
  EXPECT_TRUE(contains(fake.requests().back(), "loginname=tester&password=secret"));
  const std::string hostPort = fake.baseUrl().substr(std::string("http://").size());
  EXPECT_EQ(httpreq(ref, parse_uri_or_fail("http://me:secret@" + hostPort + "/main.php"), std::nullopt, false, workDir)
                .page.get()
                .body,
            "main page");
  // The manual clock stands still, so every line has the same time stamp and a duration of 0.0ms
  // and can be compared whole. httpLogLines drains the log channels before reading the file;
  // without that the last lines could be missing.
  EXPECT_EQ(httpLogLines(), (std::vector<std::string>{"[2012-05-06 14:03:27.123456 UTC     ] s [     0.0ms] /main.php",
                                                      "[2012-05-06 14:03:27.123456 UTC     ] s [     0.0ms] /__echo "
                                                      "[(\"loginname\",\"tester\"),(\"password\",\"********\")]",
                                                      "[2012-05-06 14:03:27.123456 UTC     ] s [     0.0ms] http://"
                                                      "me:********@" + hostPort + "/main.php"}));
}

// A page read at once and its status reload are sent by the threads that
// wait for them, the reload after the page; no worker thread starts.
TEST_F(GameTest, APageAndItsStatusReloadNeedNoWorkerThread) {
  loggedIn();
  const RefType ref = makeRef();
  const RawRetrieveResult got = httpreq(ref, parse_uri_or_fail("/main.php"), std::nullopt, true, workDir);
  // Getting the page first matters: this thread sends the request itself, and the reload is sent
  // only when its own result is asked for below.
  EXPECT_EQ(got.page.get().body, "main page");
  EXPECT_EQ(JsonValue(got.statusSlot.get().get()).kind(), JsonValue::Kind::Object);
  // Checked after both results have been read, so it covers the reload as well as the page.
  EXPECT_FALSE(pageChannel->workerRunning());
  const std::vector<std::string> received = fake.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_TRUE(contains(received[0], "/main.php "));
  // The blank after the path ends the request target, so a longer path with the same beginning
  // would not match.
  EXPECT_TRUE(contains(received[1], apiStatusPath() + " "));
}

// The request-timing line of a challenge login and of a long form value.
TEST_F(GameTest, RequestTimingLinesHideSecretsAndCutLongValues) {
  const RefType ref = makeRef();
  // Of the four values only "response" is masked in the log; the challenge stays readable.
  const Params login{{"loginname", "tester"}, {"challenge", "c1"}, {"response", "d1"}, {"secure", "1"}};
  // At 257 characters the note is one over the limit: the log keeps 256 of them and then states
  // the full length. The text sent to the server is not cut.
  const Params change{{"oldpassword", "o1"}, {"newpassword", "n1"}, {"note", std::string(257, 'n')}};
  // Waiting for each page before asking for the next fixes the order of the two log lines.
  httpreq(ref, parse_uri_or_fail("/login.php"), login, false, workDir).page.get();
  httpreq(ref, parse_uri_or_fail("/__echo"), change, false, workDir).page.get();
  EXPECT_TRUE(contains(fake.requests().back(), "oldpassword=o1&newpassword=n1"));  // the server gets them
  const std::string timing = "[2012-05-06 14:03:27.123456 UTC     ] s [     0.0ms] ";
  EXPECT_EQ(httpLogLines(),
            (std::vector<std::string>{
                timing + R"(/login.php [("loginname","tester"),("challenge","c1"),("response","********"),)"
                         R"(("secure","1")])",
                timing + R"(/__echo [("oldpassword","********"),("newpassword","********"),("note",")" +
                    std::string(256, 'n') + R"(...[cut, 257 bytes]")])"}));
}

TEST_F(GameTest, RedirectsAreFollowedAsGets) {
  struct Case {
    std::string target;
    std::string body;  // of the page finally reached
    size_t requests;   // sent in all
  };
  // The request count includes the first one: n=3 means three redirects and the page, so four. In
  // the last case "%3F" and "%20" decode to "?" and a blank, which gives the location "/__hops?n=0
  // x", one redirect and then the page.
  const Case cases[] = {
      {"/__hops?n=3&abs=1", "arrived", 4},  // absolute: followed directly
      {"/__hops?n=3", "arrived", 4},        // relative: through the worker again
      {"/__redirect?to=/__hops%3Fn=0%20x", "arrived", 2},
  };
  const RefType ref = makeRef();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The fake keeps its requests over all cases, so each case counts from here.
    const size_t before = fake.requests().size();
    const PageResult viaWorker =
        httpreq(ref, parse_uri_or_fail(c.target), Params{{"a", "b"}}, false, workDir).page.get();
    // The same target is fetched again without the worker; both roads must end at the same address
    // with the same body.
    const PageResult direct = singlereq(parse_uri_or_fail(c.target), Params{{"a", "b"}}, context(), false, services);
    EXPECT_EQ(viaWorker.body, c.body);
    EXPECT_EQ(direct.body, c.body);
    EXPECT_EQ(viaWorker.uri, direct.uri);
    const std::vector<std::string> sent = fake.requests();
    // Twice the count, because the case ran once on each road. ASSERT is used so that the loop
    // below does not judge requests of a wrong number.
    ASSERT_EQ(sent.size(), before + 2 * c.requests);
    // The remainder is 0 for the first request of each road: with four requests, positions 0 and 4
    // are the posts and the rest must be gets. The form is thus not posted again to the redirect's
    // target.
    for (size_t i = before; i < sent.size(); ++i)
      EXPECT_EQ(sent[i].rfind((i - before) % c.requests == 0 ? "POST " : "GET ", 0), 0u) << sent[i];
  }
  // The blank in the last Location was repaired, with the server-bug lines.
  EXPECT_TRUE(contains(fake.requests().back(), "/__hops?n=0+x "));
  const std::vector<std::string> lines = console.lines();
  // Two of each line, one from each road; the console is not cleared between the cases, so this
  // also shows that the other locations caused no such report.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "BRELM SERVER BUG: parse failure, invalid URL received from server: \"/__hops?n=0 x\" "
                       "(shout at Pobble or KTVanner)"),
            2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  using \"/__hops?n=0+x\" instead"), 2);
}

TEST_F(GameTest, RedirectLoopsEndAfterTwentyHops) {
  const RefType ref = makeRef();
  // Twenty redirects are still allowed, that is twenty-one requests. Relative and absolute
  // locations are both tried because httpreq follows them in different ways, and the limit has to
  // hold for each.
  for (const std::string target : {"/__hops?n=20", "/__hops?n=20&abs=1"}) {
    EXPECT_EQ(httpreq(ref, parse_uri_or_fail(target), std::nullopt, false, workDir).page.get().body, "arrived");
    EXPECT_EQ(singlereq(parse_uri_or_fail(target), std::nullopt, context(), false, services).body, "arrived");
  }
  // One redirect more is too many. "/__loop" is there as well, since a redirect that does not end
  // must be stopped by the same count.
  for (const std::string target : {"/__hops?n=21", "/__loop", "/__hops?n=21&abs=1"}) {
    SCOPED_TRACE(target);
    // On the worker's road the failure is stored with the page, so get() has to be inside the
    // action; singlereq below throws from the call itself.
    EXPECT_TRUE(
        contains(failureOf([&] { httpreq(ref, parse_uri_or_fail(target), std::nullopt, false, workDir).page.get(); }),
                 "Too many redirects"));
    EXPECT_TRUE(
        contains(failureOf([&] { singlereq(parse_uri_or_fail(target), std::nullopt, context(), false, services); }),
                 "Too many redirects"));
  }
}

TEST_F(GameTest, RedirectWithoutLocationAndSingleFlag) {
  // 304 is in the redirect range too, and without a Location header it fails like any other
  // redirect.
  EXPECT_EQ(failureOf([&] {
              singlereq(parse_uri_or_fail("/__redirect?code=304"), std::nullopt, context(), false, services);
            }),
            "Internal error: Error parsing redirect: No location header");
  const RefType ref = makeRef();
  EXPECT_THROW(httpreq(ref, parse_uri_or_fail("/__redirect"), std::nullopt, false, workDir).page.get(),
               InternalConsistencyError);
  // With the flag set, singlereq returns the first answer as it is, so the target "/x" is not
  // requested.
  const PageResult first =
      singlereq(parse_uri_or_fail("/__redirect?to=/x&cookie=k=v"), std::nullopt, context(), true, services);
  // Compared as a list: the headers keep the order in which the server sent them, and the cookie's
  // value is not masked for the caller.
  EXPECT_EQ(first.headers, (HeaderList{{"Location", "/x"}, {"Set-Cookie", "k=v"}, {"Content-Length", "0"}}));
}

TEST_F(GameTest, SinglereqCarriesTheCookieFromHopToHopMasked) {
  // The redirect sets two cookies, the first with a path attribute, while the request starts out
  // with an older session cookie.
  const PageResult page =
      singlereq(parse_uri_or_fail("/__redirect?to=/__echo&cookie=PHPSESSID%3Dnew1%3B%20path%3D/&cookie=second%3D2"),
                std::nullopt, context("PHPSESSID=old"), false, services);
  // The line end directly after "new1" shows three things: the old value is replaced, the path
  // attribute is not sent back, and the second cookie does not join the session cookie.
  EXPECT_TRUE(contains(page.body, "Cookie: PHPSESSID=new1\r\n"));
  ASSERT_GE(page.headers.size(), 2u);
  // The cookies set on the way are put in front of the final page's own headers, in full and in
  // order; otherwise they would be lost together with the redirect that carried them.
  EXPECT_EQ(page.headers[0], (std::pair<std::string, std::string>{"Set-Cookie", "PHPSESSID=new1; path=/"}));
  EXPECT_EQ(page.headers[1], (std::pair<std::string, std::string>{"Set-Cookie", "second=2"}));
  const std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 4u);
  // The console lines mask each cookie value, also where the whole header list is printed, but
  // keep names and attributes so that the exchange can still be followed.
  EXPECT_EQ(lines[0], "set-cookie_single: PHPSESSID=********");
  EXPECT_TRUE(contains(lines[1], "  DEBUG singlereq gotpage: " + fake.baseUrl() + "/__redirect?to="));
  EXPECT_EQ(lines[2],
            "    hdrs: [(\"Location\",\"/__echo\"),(\"Set-Cookie\",\"PHPSESSID=********; path=/\"),"
            "(\"Set-Cookie\",\"second=********\"),(\"Content-Length\",\"0\")]");
  // This is the cookie for the next hop, and "second" is missing from it.
  EXPECT_EQ(lines[3], "    constructed cookie: Just \"PHPSESSID=********\"");
}

TEST_F(GameTest, CookiesStayWithTheGameServersHost) {
  FakeServer other;  // reached as "localhost": another host name
  const std::string back = fake.baseUrl() + "/__echo";
  // Encoding the inner address keeps its own characters from being read as part of the outer
  // query. The start below encodes this one again, which gives the route game server, other host,
  // game server.
  const std::string away = "http://localhost:" + std::to_string(other.port()) + "/__redirect?" +
                           formEncode({{"cookie", "PHPSESSID=evil"}, {"to", back}});
  const std::string start = "/__redirect?" + formEncode({{"to", away}});
  const PageResult direct =
      singlereq(parse_uri_or_fail(start), std::nullopt, context("PHPSESSID=sess1"), false, services);
  // The session's cookie is back on the last hop, with its old value: the other host neither
  // received it nor managed to replace it.
  EXPECT_TRUE(contains(direct.body, "Cookie: PHPSESSID=sess1\r\n"));
  EXPECT_FALSE(contains(other.requests().at(0), "Cookie:"));
  // The foreign cookie must not be handed on with the headers either, or the caller could take it
  // for one of the game's.
  for (const auto& header : direct.headers) EXPECT_NE(header.second, "PHPSESSID=evil");

  const RefType ref = makeRef("PHPSESSID=sess1");
  const PageResult viaWorker = httpreq(ref, parse_uri_or_fail(start), std::nullopt, false, workDir).page.get();
  EXPECT_TRUE(contains(viaWorker.body, "Cookie: PHPSESSID=sess1\r\n"));
  // The other server has now been visited once on each road, so index 1 is the worker's visit; the
  // absolute request below makes index 2.
  EXPECT_FALSE(contains(other.requests().at(1), "Cookie:"));
  // An absolute request to another host goes without the session cookie.
  httpreq(ref, parse_uri_or_fail("http://localhost:" + std::to_string(other.port()) + "/__echo"), std::nullopt, false,
          workDir)
      .page.get();
  EXPECT_FALSE(contains(other.requests().at(2), "Cookie:"));
}

TEST_F(GameTest, CookiesOfAnHttpsGameServerNeverGoOverPlainHttp) {
  TestPki pki;
  FakeServer secure(pki.good());
  // The server's certificate is signed by the test's own authority, so the settings have to name
  // its file before the first https request is made.
  settings.set("SSL_CERT_FILE", pki.caFile());
  // Host names are equal on both servers, so a comparison of hosts alone would let the cookie
  // through; here the scheme has to decide.
  const std::string base = secure.baseUrl();  // the same host as the plain fake
  const std::string plain = fake.baseUrl();
  // Down to plain http: the request goes without the cookie.
  const std::string down = "/__redirect?" + formEncode({{"to", plain + "/__echo"}});
  // Through plain http and back: the cookie that plain http set is dropped,
  // the session's own goes on.
  const std::string through =
      "/__redirect?" + formEncode({{"to", plain + "/__redirect?" +
                                              formEncode({{"cookie", "PHPSESSID=evil"}, {"to", base + "/__echo"}})}});
  // The fixture's context() uses the plain server as its base, so the direct road needs one of its
  // own with the https base.
  const RequestContext direct{"PHPSESSID=sess1", "UA", parse_uri_or_fail(base)};
  const RefType ref = makeRef("PHPSESSID=sess1", base);
  const auto viaWorker = [&](const std::string& target) {
    return httpreq(ref, parse_uri_or_fail(target), std::nullopt, false, workDir).page.get();
  };
  // Both roads have to keep the rule, so each redirect is run once with and once without the
  // worker.
  for (const bool worker : {false, true}) {
    SCOPED_TRACE(worker ? "httpreq" : "singlereq");
    const PageResult page = worker ? viaWorker(down) : singlereq(parse_uri_or_fail(down), {}, direct, false, services);
    // The final address shows that the redirect was followed; the cookie was left out, and the
    // request was not refused.
    EXPECT_EQ(page.uri.toString(), plain + "/__echo");
    EXPECT_FALSE(contains(page.body, "Cookie:")) << page.body;
    const PageResult back =
        worker ? viaWorker(through) : singlereq(parse_uri_or_fail(through), {}, direct, false, services);
    EXPECT_EQ(back.uri.toString(), base + "/__echo");
    // Leaving the cookie out on the plain hop must not forget it: back on https the original value
    // is sent, not the one set in between.
    EXPECT_TRUE(contains(back.body, "Cookie: PHPSESSID=sess1\r\n")) << back.body;
    for (const auto& header : back.headers) EXPECT_NE(header.second, "PHPSESSID=evil");
  }
  // An absolute plain-http request on the game server's host, too.
  EXPECT_FALSE(contains(viaWorker(plain + "/__echo").body, "Cookie:"));
  // Over https the cookie goes as before.
  EXPECT_TRUE(contains(viaWorker("/__echo").body, "Cookie: PHPSESSID=sess1\r\n"));
  // Looks at everything the plain server has received in this test, so hops in the middle of a
  // redirect are covered too, not only the final pages.
  for (const std::string& sent : fake.requests()) EXPECT_FALSE(contains(sent, "Cookie:")) << sent;
}

TEST(GameOwnHost, TheGamesHostsAreItsNameUnderItsParentDomainOrItsAddressAndPort) {
  struct Case {
    std::string base;
    std::string uri;
    bool own;
  };
  const Case cases[] = {
      {"http://www.brelm.example/", "http://www.brelm.example/x.php", true},
      {"http://www.brelm.example/", "https://WWW.Brelm.Example:8443/", true},  // any case, scheme and port
      {"http://www.brelm.example/", "http://www2.brelm.example/", true},      // a sibling app server
      {"http://www.brelm.example/", "http://a.b.brelm.example/", true},
      {"http://www.brelm.example/", "http://brelm.example/", false},  // the parent is not under itself
      {"http://www.brelm.example/", "http://evil.example/", false},
      {"http://www.brelm.example/", "http://notbrelm.example/", false},
      {"http://www.brelm.example/", "http://www.brelm.example.evil.example/", false},
      {"http://www.brelm.example/", "http://www.brelm.example@evil.example/", false},
      {"http://www.brelm.example/", "/main.php", false},  // no host
      {"http://brelm.example/", "http://www.brelm.example/", true},  // two labels: its own parent
      {"http://brelm.example/", "http://other.example/", false},
      {"http://localhost:8080/", "http://localhost:9/", true},
      {"http://localhost:8080/", "http://x.localhost:8080/", false},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/x", true},
      {"http://127.0.0.1:8080/", "https://127.0.0.1:8080/", true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:9/", false},  // another service of the machine
      {"http://127.0.0.1:8080/", "http://127.0.0.2:8080/", false},
      {"http://127.0.0.1:8080/", "http://localhost:8080/", false},
      {"http://127.0.0.1/", "http://127.0.0.1:80/", true},
      {"http://127.0.0.1/", "https://127.0.0.1/", false},  // port 443
      {"http://[::1]:8080/", "http://[::1]:8080/", true},
      {"http://[::1]:8080/", "http://[::1]:9/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + c.uri);
    EXPECT_EQ(isGameOwnHost(parse_uri_or_fail(c.uri), parse_uri_or_fail(c.base)), c.own);
  }
}

// The page the browser asked for follows a redirect only to the game's own
// hosts; one to another site comes back as the redirect itself, for the
// browser to follow in that site's own origin. Every other request
// (scripts' own fetches, the status, the API) follows it as before.
TEST_F(GameTest, OnTheBrowsersRoadRedirectsToOtherSitesAreHandedOn) {
  FakeServer other;  // another site: "localhost", or the game's address at another port
  const std::string otherByName = "http://localhost:" + std::to_string(other.port());
  // The same address as the game's fake and only another port, so this is the case that fails if
  // ports of numeric hosts are ignored.
  const std::string otherByAddress = "http://127.0.0.1:" + std::to_string(other.port());
  struct Case {
    std::string location;
    std::string code;
    std::string handedTo;  // on the browser's road; "" when followed there too
  };
  // The "//localhost" location has no scheme and takes http from the page that sent it, which is
  // why a full address is expected for it. The codes vary to show that the status given back is
  // the server's own and not a fixed one.
  const Case cases[] = {
      {"/__echo", "302", ""},
      {fake.baseUrl() + "/__echo", "302", ""},
      {otherByName + "/__echo", "302", otherByName + "/__echo"},
      {otherByAddress + "/__echo", "301", otherByAddress + "/__echo"},
      {"//localhost:" + std::to_string(other.port()) + "/__echo", "307", otherByName + "/__echo"},
      // A hop on the game's own host first, then away.
      {fake.baseUrl() + "/__redirect?" + formEncode({{"to", otherByName + "/__echo"}}), "302", otherByName + "/__echo"},
  };
  for (const bool browserRoad : {true, false}) {
    RefType ref = makeRef();
    // This flag is the only difference between the two rounds.
    ref.otherStuff.browserPage = browserRoad;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.location + (browserRoad ? " on the browser's road" : " for a script"));
      // Counted anew for each case, since requests to the other site add up over the script round.
      const size_t before = other.requests().size();
      const std::string start = "/__redirect?" + formEncode({{"to", c.location}, {"code", c.code}});
      const PageResult page = httpreq(ref, parse_uri_or_fail(start), std::nullopt, false, workDir).page.get();
      // An empty handedTo means the target is the game's own host, where the browser's road
      // follows the redirect as the script's does.
      if (browserRoad && !c.handedTo.empty()) {
        // The caller gets what it needs to pass the redirect on: the original code and the target
        // as a full address. For the last case that is the second redirect, as the first one
        // stayed on the game's host and was followed.
        EXPECT_EQ(page.redirectStatus, std::stoi(c.code));
        EXPECT_EQ(page.uri.toString(), c.handedTo);
        // No connection was made to the other site, so it has not seen the request at all.
        EXPECT_EQ(other.requests().size(), before);
      } else {
        // A page that was reached in the end has no redirect status, which is how the caller tells
        // the two outcomes apart.
        EXPECT_EQ(page.redirectStatus, std::nullopt);
        // The echoed request starts with its method, and the path is looked for separately because
        // the request line can carry a full address in front of it.
        EXPECT_TRUE(page.body.starts_with("GET ") && contains(page.body, "/__echo HTTP/1.1\r\n")) << page.body;
        // One request more if the target was the other site, and none if it was the game's own
        // host.
        EXPECT_EQ(other.requests().size(), before + (c.handedTo.empty() ? 0 : 1));
      }
    }
  }
  // Another scheme is no place to send the browser, nor one to connect to
  // for it: the page fails.
  RefType ref = makeRef();
  ref.otherStuff.browserPage = true;
  const size_t before = other.requests().size();
  // The first has a foreign scheme, the second the right scheme but no host. Neither can be handed
  // on or followed, so both end as an unreadable location.
  for (const std::string& to : {"gopher://127.0.0.1:" + std::to_string(other.port()) + "/", std::string("http:x")}) {
    SCOPED_TRACE(to);
    const std::string start = "/__redirect?" + formEncode({{"to", to}});
    EXPECT_TRUE(contains(
        failureOf([&] { httpreq(ref, parse_uri_or_fail(start), std::nullopt, false, workDir).page.get(); }),
        "Error parsing redirect: unreadable location \"" + to + "\""));
  }
  // The first address points to a server that is really listening, so an unchanged count shows
  // that no connection was made.
  EXPECT_EQ(other.requests().size(), before);
}

TEST_F(GameTest, WorkerFailureIsAnHttpRequestException) {
  int closedPort;
  {
    // The server is closed at the end of this block and only its port number is kept, so that
    // connecting to it is expected to fail.
    FakeServer gone;
    closedPort = gone.port();
  }
  const RefType ref = makeRef("PHPSESSID=sess1", "http://127.0.0.1:" + std::to_string(closedPort) + "/");
  // httpreq returns normally; the connection error is stored with the page and thrown when the
  // page is read.
  const RawRetrieveResult got = httpreq(ref, parse_uri_or_fail("/main.php"), std::nullopt, false, workDir);
  try {
    got.page.get();
    ADD_FAILURE() << "no failure";
  } catch (const TarnwickException& e) {
    EXPECT_EQ(e.kind(), TarnwickException::Kind::HttpRequest);
    // The display text names the path as it was asked for, without host and port. The cause in the
    // parentheses depends on the system, so it is not compared.
    EXPECT_TRUE(contains(e.display(), "Network connection error while loading /main.php (exception: "));
  }
  // No reload was asked for, yet the status slot has to throw as well and not leave a reader with
  // a value.
  EXPECT_THROW(got.statusSlot.get(), TarnwickException);
}

TEST_F(GameTest, SimpleRequestsToOtherHosts) {
  const Uri uri = parse_uri_or_fail(fake.baseUrl() + "/__echo");
  // The request is compared byte for byte: the target is the full address, the headers have this
  // order, and the Host header includes the port. Nothing else, such as a cookie, is sent along.
  EXPECT_EQ(simpleHTTPget("tarnwick/x", uri, services),
            "GET " + uri.toString() + " HTTP/1.1\r\nConnection: close\r\nUser-Agent: tarnwick/x\r\nHost: 127.0.0.1:" +
                std::to_string(fake.port()) + "\r\n\r\n");
  EXPECT_TRUE(contains(simpleHTTPpost("tarnwick/x", uri, {{"a", "1"}}, services), "\r\n\r\na=1"));
  // Status and redirects are not looked at.
  EXPECT_EQ(simpleHTTPget("ua", parse_uri_or_fail(fake.baseUrl() + "/__hops?n=1"), services), "");
}

}  // namespace
}  // namespace tarnwick
