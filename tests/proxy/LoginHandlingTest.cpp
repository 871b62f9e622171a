// The proxy's own login: the transport chosen by the password field, the
// headers handed on and their order, the masked console lines, the session
// of the new cookie, and the replies when the answer sets no cookie or a
// later step fails.
#include <gmock/gmock.h>

#include "proxy/DispatcherImpl.h"
#include "proxy/LoginHandling.h"
#include "proxy/RoadFixture.h"

namespace tarnwick {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RoadTest;

// Fixture for a login sent through dispatchRequest with the transports replaced by recorders. Each
// recorder writes its arguments to calls and answers with answerHeaders and answerBody, so a test
// sets those two first, calls login(), and then compares calls, the console, the reply and the
// sessions.
class LoginHandlingTest : public RoadTest {
 protected:
  // Chosen to show which headers survive: Content-Length and the lower-case set-cookie are not
  // handed on, while the two Set-Cookie values, cut at their first semicolon, join into the new
  // cookie "PHPSESSID=new1; appserver=www1".
  HeaderList answerHeaders = {{"Set-Cookie", "PHPSESSID=new1; path=/; httponly"},
                              {"Content-Length", "6"},
                              {"Location", "/main.php"},
                              {"set-cookie", "lower=1"},
                              {"Set-Cookie", "appserver=www1"}};
  std::string answerBody = "<body>";

  void SetUp() override {
    // Builds one recorder per transport. The inner lambda takes its own copy of name, because it
    // runs long after this call has returned.
    const auto transport = [this](std::string name) {
      return [this, name](const Uri& uri, const std::optional<Params>& form, const RequestContext& context, bool single,
                          const Services&) {
        // The tests match these lines by their leading transport name, so name has to stay first.
        calls.add(name + " " + uri.toString() + " " + printValue(form) + " cookie=" + printValue(context.cookie) +
                  " single=" + (single ? "yes" : "no"));
        // The answer is read from the members at call time, so a test can change them between two
        // logins. The address is resolved against the base, which gives the full URL in the
        // no-cookie message.
        return PageResult{answerBody, resolveUri(uri, context.baseUri), answerHeaders};
      };
    };
    parts->game.plainLogin = transport("plain");
    parts->game.secureLogin = transport("secure");
    // Only the cookie of a login is logged in.
    game.setLoggedIn([](const std::optional<std::string>& cookie) {
      // "PHPSESSID=old" and a missing cookie both fail here, so the request's own status load
      // reports "Not logged in" and only the load made after the login succeeds.
      return cookie && cookie->find("appserver=") != std::string::npos;
    });
    // Records the cookie of each load before passing it on, which lets the tests tell the
    // request's own load from the one the login starts. A request without a cookie is recorded as
    // "-".
    parts->game.loadApiStatus = [this](const RefType& ref, ApiStatusSlot holder) {
      calls.add("loadApiStatus " + refConnection(ref).browserCookie.value_or("-"));
      game.loadStatus(ref, std::move(holder));
    };
  }

  Response login(const Params& form, std::optional<std::string> cookie = "PHPSESSID=old") {
    return dispatchRequest(parts, sessions.finder(), parse_uri_or_fail("/login.php"), form, baseRef(std::move(cookie)));
  }

  // Keeps the order of the recorded calls. rfind with position 0 can match only at the start of a
  // line, so a prefix further inside does not count.
  std::vector<std::string> callsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : calls.lines())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
};

TEST_F(LoginHandlingTest, ThePasswordFieldChoosesTheTransport) {
  struct Case {
    Params form;
    std::string transport;
    std::string consoleLine;
  };
  // Only a password that is present and empty goes over the plain transport. A missing field goes
  // over https, and so does a form with "secret" followed by an empty duplicate, so the later
  // empty value does not win.
  const std::vector<Case> cases = {
      {{{"loginname", "me"}, {"password", ""}}, "plain", "Logging in..."},
      {{{"loginname", "me"}, {"password", "secret"}}, "secure", "Logging in over https..."},
      {{{"loginname", "me"}}, "secure", "Logging in over https..."},
      {{{"password", "secret"}, {"password", ""}}, "secure", "Logging in over https..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printValue(c.form));
    // Three rows use the secure transport. Without clearing, the exact match below would also see
    // the calls of the rows before.
    calls.clear();
    console.clear();
    login(c.form);
    // The form goes on unchanged, never with the browser's cookie, and the
    // first answer is taken as it is.
    EXPECT_THAT(callsStartingWith(c.transport),
                ElementsAre(c.transport + " /login.php Just " + printValue(c.form) + " cookie=Nothing single=yes"));
    EXPECT_THAT(console.lines(), Contains(c.consoleLine));
  }
}

TEST_F(LoginHandlingTest, NewCookieGetsItsOwnSessionAndTheReplyRedirects) {
  // Requests with the same cookie share a session, so this reference shows later what the login
  // left in the session of the old cookie.
  const RefType old = baseRef("PHPSESSID=old");
  const Response reply = login({{"loginname", "me"}, {"password", "secret"}});
  EXPECT_EQ(reply.code, 302);
  EXPECT_EQ(reply.body, "<body>");
  // Set-Cookie and Location (exactly so spelled) in the answer's order.
  EXPECT_EQ(reply.headers, (HeaderList{{"Set-Cookie", "PHPSESSID=new1; path=/; httponly"},
                                       {"Location", "/main.php"},
                                       {"Set-Cookie", "appserver=www1"},
                                       {"Content-Type", "text/html; charset=UTF-8"},
                                       {"Cache-Control", "no-cache"}}));
  // The log compression runs in a fork. It has to be finished before the recorded calls are read,
  // or its line could still be absent.
  forks.joinAll();
  // The first load belongs to the request itself and still carries the old cookie. The second
  // follows the login and carries the two new cookies joined.
  EXPECT_THAT(callsStartingWith("loadApiStatus"),
              ElementsAre("loadApiStatus PHPSESSID=old", "loadApiStatus PHPSESSID=new1; appserver=www1"));
  EXPECT_THAT(calls.lines(), Contains("loadSettingsFromServer"));
  EXPECT_THAT(calls.lines(), Contains("compress Tester 5"));
  EXPECT_THAT(forks.labels(), Contains("proxy:compresslogs"));

  // The status was loaded into the new cookie's session; the old cookie's
  // session still knows of no login.
  const ServerSessionType fresh = sessions.sessionFor("PHPSESSID=new1; appserver=www1", baseUrl);
  EXPECT_TRUE(fresh.serverSessionData->lastApiStatus.get().has_value());
  EXPECT_FALSE(refSessionData(old)->lastApiStatus.get().has_value());
  // The load of the old cookie has finished with a failure, so reading its result throws instead
  // of giving a status.
  EXPECT_THROW(refSessionData(old)->apiStatusVar.get().get(), TarnwickException);

  // The exact list also fixes the order: the old session's failed load comes before the login.
  // Masking replaces cookie values but keeps names and attributes, so "PHPSESSID=new1; path=/;
  // httponly" is shown as "PHPSESSID=********; path=/; httponly".
  EXPECT_THAT(console.lines(),
              ElementsAre("statusfunc exception: Not logged in", "loadstate exception: Not logged in",
                          "Logging in over https...", "DEBUG: Login requested \"/login.php\", got \"/login.php\"",
                          "  hdrs: [(\"Set-Cookie\",\"PHPSESSID=********; path=/; httponly\"),(\"Location\","
                          "\"/main.php\"),(\"Set-Cookie\",\"appserver=********\")]",
                          "  old_cookie = Just \"PHPSESSID=********\"",
                          "  new_cookie = Just \"PHPSESSID=********; appserver=********\"",
                          "INFO: login.php -> getting server state", "INFO: Logging in as Tester (ascension 5)",
                          "INFO: settings loaded: nothing", "DEBUG login.php contents: \"<body>\""));
}

// Requests without a cookie share one session. If the login's status were stored there, the next
// browser without a cookie would appear logged in.
TEST_F(LoginHandlingTest, CookielessRequestsNeverSeeTheLogin) {
  login({{"loginname", "me"}, {"password", "secret"}}, std::nullopt);
  const RefType cookieless = baseRef(std::nullopt);
  EXPECT_FALSE(refSessionData(cookieless)->lastApiStatus.get().has_value());
  EXPECT_THROW(refSessionData(cookieless)->apiStatusVar.get().get(), TarnwickException);
  EXPECT_THAT(console.lines(), Contains("  old_cookie = Nothing"));
  EXPECT_EQ(sessions.count(), 2u);  // no cookie, and the new cookie
}

TEST_F(LoginHandlingTest, AnswerWithoutCookieIsPrintedWithItsHeaders) {
  // With Location as the only header there is nothing to build a new cookie from, which is what
  // selects the error reply.
  answerHeaders = {{"Location", "/login.php?bad=1"}};
  const RefType before = baseRef("PHPSESSID=old");
  const Response reply = login({{"loginname", "me"}, {"password", "wrong"}});
  // The Location header is still handed on, but the code is 200 and not 302, so the browser shows
  // the page instead of following it.
  EXPECT_EQ(reply.code, 200);
  // The "printed:" prefix shows that the body went through the page printing step. After a login
  // with a cookie it is returned as it came.
  EXPECT_EQ(reply.body, "printed:<body>");
  EXPECT_EQ(reply.headers, (HeaderList{{"Location", "/login.php?bad=1"},
                                       {"Content-Type", "text/html; charset=UTF-8"},
                                       {"Cache-Control", "no-cache"}}));
  EXPECT_THAT(console.lines(), Contains("Error: No cookie from logging in!"));
  EXPECT_THAT(console.lines(), Contains("  headers: [(\"Location\",\"/login.php?bad=1\")]"));
  EXPECT_THAT(console.lines(), Contains("  url: http://127.0.0.1:9/login.php"));
  // The session of the request stays as the request's own load left it.
  EXPECT_THAT(callsStartingWith("loadApiStatus"), ElementsAre("loadApiStatus PHPSESSID=old"));
  // Just the session of the request exists; a failed login does not add one.
  EXPECT_EQ(sessions.count(), 1u);
  EXPECT_FALSE(refSessionData(before)->lastApiStatus.get().has_value());
}

TEST_F(LoginHandlingTest, FailureAfterTheCookieStillHandsTheCookiesOn) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string consoleLine;
  };
  // The order of the rows matters. The first takes the status away, and the second puts it back so
  // that the login gets past that step and fails at the settings.
  const std::vector<Case> cases = {
      {"status", [this] { game.setStatus(std::nullopt); }, "Error: Failed to log in. Exception: Not logged in"},
      {"settings copy",
       [this] {
         game.setStatus(testing::kStatusJson);
         parts->state.loadSettingsFromServer = [](const RefType&) -> std::optional<std::string> {
           throw StateException();
         };
       },
       "Error: Failed to log in. Exception: Error loading state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    console.clear();
    // A new cookie value gives each row a session of its own, so the second login does not meet
    // what the first left behind.
    answerHeaders[0].second = "PHPSESSID=" + c.name + "; path=/";
    const Response reply = login({{"password", "secret"}});
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.body, "<body>");
    // Two Set-Cookie headers, the Location, and the Content-Type and Cache-Control added to the
    // reply. The browser keeps its new cookies although the later step failed.
    EXPECT_EQ(reply.headers.size(), 5u);
    EXPECT_EQ(reply.headers.front(), (Header{"Set-Cookie", "PHPSESSID=" + c.name + "; path=/"}));
    EXPECT_THAT(console.lines(), Contains(c.consoleLine));
  }
  // Checked after both rows: the logs are compressed only once the status and the settings have
  // been loaded.
  EXPECT_THAT(forks.labels(), Not(Contains("proxy:compresslogs")));
}

TEST_F(LoginHandlingTest, SecretsNeverReachTheConsole) {
  login({{"loginname", "me"}, {"password", "hunter2"}});
  for (const std::string& line : console.lines()) {
    EXPECT_THAT(line, Not(HasSubstr("new1")));
    EXPECT_THAT(line, Not(HasSubstr("hunter2")));
    // The equals sign is needed, since the console prints the label "old_cookie" and a plain "old"
    // would match that.
    EXPECT_THAT(line, Not(HasSubstr("=old")));
  }
}

// Bytes from the network reach neither the terminal nor the browser raw:
// the answer is printed quoted, and a cookie or redirect header that holds
// a control byte (the tab aside) is not handed on.
TEST_F(LoginHandlingTest, ControlBytesOfTheAnswerReachNeitherTheConsoleNorTheReply) {
  struct Case {
    std::string byte;
    std::string quoted;  // as the console shows it
    bool handedOn;
  };
  // The NUL row is built by count because a string made from the literal "\0" would be empty. The
  // tab is the one row whose headers are handed on.
  const std::vector<Case> cases = {
      {std::string(1, '\0'), "\\NUL", false}, {"\v", "\\v", false}, {"\f", "\\f", false},
      {"\x1b", "\\ESC", false},            {"\x7f", "\\DEL", false}, {"\x01", "\\SOH", false},
      {"\t", "\\t", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printValue(c.byte));
    console.clear();
    // After an escape byte, "[2J" is the terminal sequence that clears the screen, so printing
    // this body raw would act on the terminal.
    answerBody = "<body>" + c.byte + "[2J";
    // The byte sits in the two middle headers only. The first and last must come through in every
    // row, which shows that a bad header is dropped alone and the login still succeeds.
    answerHeaders = {{"Set-Cookie", "PHPSESSID=new1; path=/"},
                     {"Location", "/main.php" + c.byte + "x"},
                     {"Set-Cookie", "other=" + c.byte + "1"},
                     {"Set-Cookie", "appserver=www1"}};
    const Response reply = login({{"loginname", "me"}, {"password", "secret"}});
    // Built in the order of the answer, so the comparison also fails if dropping a header reorders
    // the rest.
    HeaderList expected = {answerHeaders[0]};
    if (c.handedOn) expected.insert(expected.end(), {answerHeaders[1], answerHeaders[2]});
    expected.insert(expected.end(), {answerHeaders[3], {"Content-Type", "text/html; charset=UTF-8"},
                                     {"Cache-Control", "no-cache"}});
    EXPECT_EQ(reply.headers, expected);
    EXPECT_THAT(console.lines(), Contains("DEBUG login.php contents: \"<body>" + c.quoted + "[2J\""));
  }
}

TEST_F(LoginHandlingTest, AFailedLoginRequestPassesToTheCaller) {
  // Fails before there is any answer, so there are no cookies to hand on. Unlike a failure after
  // the cookie, the exception leaves dispatchRequest instead of becoming a reply.
  parts->game.secureLogin = [](const Uri&, const std::optional<Params>&, const RequestContext&, bool,
                               const Services&) -> PageResult { throw NetworkError("TLS handshake failed"); };
  EXPECT_THROW(login({{"password", "secret"}}), TarnwickException);
}

}  // namespace
}  // namespace tarnwick
