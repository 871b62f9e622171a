// End to end through a real browser: headless Chromium driven over
// WebDriver, against the fake game server directly and through the proxy
// (the built program run from a temp tree) with the fake as its game server.
// Skipped where Chromium or chromedriver is not installed.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include "Logging/LoggingFixture.h"
#include "Util/Console.h"
#include "Util/Database.h"
#include "Util/Form.h"
#include "e2e/WebDriver.h"
#include "fakes/FakeServer.h"
#include "proxy/ProgramRun.h"

namespace tarnwick::testing {
namespace {
namespace fs = std::filesystem;

// The fake's account and the form token of its character's status.
constexpr const char* kLoginName = "tester";
constexpr const char* kPassword = "secret";
constexpr const char* kPwd = "abc123";
// The box that the test printer.lua (tests/e2e/scripts) puts on every page.
constexpr const char* kBox = "#tarnwick-test-box";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The first request the fake received with that method and target (path
// and query; a request line with the absolute URI counts by its path and
// query too), or "" when none came.
std::string firstRequest(const FakeServer& fake, const std::string& method, const std::string& target) {
  for (const std::string& request : fake.requests()) {
    std::string line = request.substr(0, request.find("\r\n"));
    if (line.starts_with(method + " " + fake.baseUrl())) line.erase(method.size() + 1, fake.baseUrl().size());
    if (line == method + " " + target + " HTTP/1.1") return request;
  }
  return "";
}

// Fills in the game's login form of the current page and submits it with
// its button, as a player does.
void logIn(const BrowserSession& browser) {
  browser.sendKeys(browser.find("form input[name=loginname]"), kLoginName);
  browser.sendKeys(browser.find("form input[name=password]"), kPassword);
  browser.click(browser.find("form input[type=submit]"));
}

class BrowserEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> missing = missingBrowserPrograms()) GTEST_SKIP() << *missing;
    driver_.emplace();
  }

  const ChromeDriver& driver() const { return *driver_; }

 private:
  std::optional<ChromeDriver> driver_;
};

// The browser on the fake game server itself: the redirect to the login
// form, typing and submitting it, the session cookie on the next page, and
// fetch() from the page for the chat paths.
TEST_F(BrowserEndToEnd, LogsInToTheFakeGameServer) {
  FakeServer game;
  BrowserSession browser(driver());
  browser.navigate(game.baseUrl() + "/");
  EXPECT_EQ(browser.currentUrl(), game.baseUrl() + "/login.php");
  logIn(browser);

  // The next page is there once the page has no form (the driver may not
  // have seen the navigation start when the click returned). The fake
  // answers "/main.php" only for the session cookie its login set.
  EXPECT_EQ(browser.text(browser.find("body:not(:has(form))")), "main page");
  EXPECT_EQ(browser.currentUrl(), game.baseUrl() + "/main.php");
  const std::string login = firstRequest(game, "POST", "/login.php");
  EXPECT_TRUE(contains(login, "loginname=tester")) << login;
  EXPECT_TRUE(contains(login, "password=secret")) << login;

  const std::string poll = browser.fetchFromPage("/newchatmessages.php?lasttime=0");
  EXPECT_TRUE(poll.starts_with("200 {\"msgs\":")) << poll;
  EXPECT_EQ(browser.fetchFromPage("/submitnewchat.php?graf=hello&pwd=abc123").substr(0, 4), "200 ");
  EXPECT_TRUE(contains(firstRequest(game, "GET", "/submitnewchat.php?graf=hello&pwd=abc123"), "PHPSESSID=sess1"));
}

// The client's side of the driver's errors: an error answer is an
// exception with the WebDriver error code, not a result.
TEST_F(BrowserEndToEnd, DriverErrorsAreExceptions) {
  FakeServer game;
  BrowserSession browser(driver(), std::chrono::milliseconds(0));
  browser.navigate(game.baseUrl() + "/login.php");
  try {
    browser.find("#no-such-element");
    ADD_FAILURE() << "a missing element was found";
  } catch (const WebDriverError& e) {
    EXPECT_EQ(e.code(), "no such element");
  }
  EXPECT_TRUE(browser.findAll("#no-such-element").empty());
  EXPECT_EQ(browser.findAll("form input").size(), 4u);
  const Element password = browser.find("input[type=password]");
  EXPECT_EQ(browser.execute("return arguments[0].name;", {BrowserSession::reference(password)}).asString(), "password");
}

// One row count of a table in a database file of the proxy.
long long rowCount(const std::string& file, const std::string& table) {
  CapturingConsole console;
  Database db(file);
  return std::stoll(query_db(console, db, "SELECT count(*) FROM " + table).at(0).at(0).value_or("0"));
}

// The default scripts, with the test's own (tests/e2e/scripts) laid
// over them, in the program's scripts directory.
void layOutScripts(const ProgramTree& tree) {
  tree.copyDefaultScripts();
  fs::copy(fs::path(TARNWICK_SOURCE_DIR) / "tests" / "e2e" / "scripts", fs::path(tree.resources()) / "scripts",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

std::string get(int port, const std::string& path) { return requestTo(port, "GET " + path + " HTTP/1.1\r\n"); }

// A player's road through the proxy: the game's login form served through
// the proxy, the main page with the default scripts and the test
// printer.lua, a custom page, a chat poll and a chat line, and the shutdown
// page, after which the program has ended normally with its logs written.
TEST_F(BrowserEndToEnd, PlaysThroughTheProxy) {
  if (!fs::exists(fs::path(TARNWICK_BINARY_DIR) / "Resources" / "scripts" / "process-page.lua"))
    GTEST_SKIP() << "the build has no default scripts yet (scripts/process-page.lua)";
  // A non-empty password is only ever sent over TLS, so the game server
  // speaks TLS with a test root that the proxy trusts. The fake of the
  // outside hosts stands for the game server and every other host.
  const TestPki pki;
  const FakeServer game(pki.good(), "fake_outside_hosts.py");
  const ProgramTree tree(false, false);
  layOutScripts(tree);
  std::map<std::string, std::string> settings{{"TARNWICK_PORT", "0"}, {"SSL_CERT_FILE", pki.caFile()}};
  for (const char* site : {"TARNWICK_SERVER", "TARNWICK_SITE", "TARNWICK_USERSCRIPT_SITE", "TARNWICK_FAXBOT_SITE",
                           "TARNWICK_DATA_REPOSITORY"})
    settings[site] = game.baseUrl();
  RunningProgram proxy(tree, {}, settings);
  const int port = proxy.listeningPort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(contains(get(port, "/tarnwick-test"), "\r\n\r\nTarnwick is alive."));
  // Until the request pipeline is in, its stand-ins answer every page so.
  if (const std::string front = get(port, "/"); contains(front, "is not built yet"))
    GTEST_SKIP() << "the proxy's request pipeline is not in yet; \"/\" answered:\n" << front;
  const auto url = [port](const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; };

  BrowserSession browser(driver());
  browser.navigate(url("/"));
  EXPECT_EQ(browser.attribute(browser.find(kBox), "data-path"), "/");
  logIn(browser);

  // The proxy hands the browser the game's redirect with its cookies; the
  // main page under the new session is the game's page passed through
  // intercept.lua, process-page.lua and automate.lua, then the box.
  const Element box = browser.find(std::string(kBox) + "[data-path='/main.php']");
  EXPECT_EQ(browser.currentUrl(), url("/main.php"));
  const std::string login = firstRequest(game, "POST", "/login.php");
  EXPECT_TRUE(contains(login, "loginname=tester") && contains(login, "password=secret")) << login;
  EXPECT_TRUE(contains(browser.text(browser.find("body")), "main page")) << browser.pageSource();
  const std::optional<std::string> key = browser.attribute(box, "data-key");
  ASSERT_TRUE(key && key->size() == 32) << browser.pageSource();

  browser.navigate(url("/custom-settings?pwd=wrong"));
  EXPECT_EQ(browser.text(browser.find("body")), "Invalid pwd field");
  browser.navigate(url(std::string("/custom-settings?pwd=") + kPwd));
  browser.find(std::string(kBox) + "[data-path='/custom-settings']");
  EXPECT_TRUE(contains(browser.text(browser.find("body")), "Empty page.")) << browser.pageSource();

  const std::string poll = browser.fetchFromPage("/newchatmessages.php?lasttime=0");
  EXPECT_TRUE(poll.starts_with("200 {\"msgs\":")) << poll;
  EXPECT_EQ(browser.fetchFromPage("/submitnewchat.php?graf=hello&pwd=abc123").substr(0, 4), "200 ");
  EXPECT_TRUE(contains(firstRequest(game, "GET", "/submitnewchat.php?graf=hello&pwd=abc123"), "PHPSESSID=sess1"));

  browser.navigate(url("/tarnwick-shutdown?secretkey=" + *key));
  EXPECT_EQ(browser.text(browser.find("body")), "Closing.");
  // It ends without another connection.
  EXPECT_EQ(proxy.waitForExit(), 0);
  std::string printed;
  for (const std::string& line : proxy.outputLines()) printed += line + "\n";
  EXPECT_TRUE(contains(printed, "Shutting down.\nINFO: Done! (main finished)\n")) << printed;
  EXPECT_FALSE(contains(printed + proxy.errorText(), *key)) << "the shutdown key was printed";

  // Everything the road logged is in the files once the program has ended,
  // up to the lines of the last page and the last chat line.
  const std::string info = tree.resources() + "logs/info/";
  EXPECT_TRUE(contains(readFile(info + "files-downloaded.txt"), "/main.php"));
  EXPECT_TRUE(contains(readFile(info + "timing-log.txt"), "<] creating response for: /custom-settings?pwd="));
  EXPECT_TRUE(contains(readFile(info + "lua-log.txt"), "get_shutdown_secret_key"));
  EXPECT_TRUE(contains(readFile(info + "http-log.txt"), "/submitnewchat.php?graf=hello"));
  // The fake's character is Tester on ascension 4 + 1.
  EXPECT_GE(rowCount(tree.baseDirectory() + "logs/raw/Tester-5.ascension-log.sqlite3",
                     "pageloads WHERE requestedurl LIKE '%/main.php'"),
            1);
  EXPECT_EQ(rowCount(tree.baseDirectory() + "logs/chat/chat-log.sqlite3", "public"), 1);
  for (const std::string& file : {info + "timing-log.txt", info + "http-log.txt"})
    EXPECT_FALSE(contains(readFile(file), *key)) << file;
}

// The raw bytes as a query for the fake's "/__raw" path, which answers
// exactly them.
std::string rawAnswerQuery(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string query;
  for (unsigned char c : bytes) {
    if (std::isalnum(c)) {
      query += static_cast<char>(c);
    } else {
      query += '%';
      query += kHex[c >> 4];
      query += kHex[c & 15];
    }
  }
  return query;
}

// A whole answer of status 200 with the page as text/html.
std::string htmlAnswer(const std::string& page) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\n\r\n" + page;
}

// Opens a page whose script runs at once on the origin http://host:port
// (the "/__raw" path of a fake there), and waits until the browser has left
// it: the page's script sends the browser on.
void runHostilePage(BrowserSession& browser, const std::string& host, int port, const std::string& script) {
  const std::string origin = "http://" + host + ":" + std::to_string(port);
  browser.navigate(origin + "/__raw?" + rawAnswerQuery(htmlAnswer("<html><body><script>" + script +
                                                                  "</script></body></html>")));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (browser.currentUrl().starts_with(origin) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The built program with the default scripts in a temp tree, listening on
// a port of its own, with the fake as its game server.
struct ProxyOfFake {
  struct Tree : ProgramTree {
    Tree() : ProgramTree(true, false) { copyDefaultScripts(); }
  };
  explicit ProxyOfFake(const FakeServer& game)
      : program(tree, {}, {{"TARNWICK_PORT", "0"}, {"TARNWICK_SERVER", game.baseUrl() + "/"}}),
        port(program.listeningPort()) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  const Tree tree;
  RunningProgram program;
  const int port;
};

// A hostile page on another origin of this machine (the fake game server's
// port, named 127.0.0.1: the same site, or localhost: another site) posts a
// form to the proxy or sends the browser to one of its pages. Only the
// navigation to a game page other than the logout goes through; nothing
// else reaches the game server.
TEST_F(BrowserEndToEnd, PagesOfOtherOriginsCannotActThroughTheProxy) {
  FakeServer game;
  const ProxyOfFake proxy(game);
  ASSERT_GT(proxy.port, 0);
  const std::string proxyUrl = proxy.url();
  const std::string refused = "Forbidden cross-site request";

  struct Case {
    std::string action;  // the hostile page's script, with TARGET for the proxy's address
    std::string marker;  // what the request carries
    bool served;
  };
  const Case cases[] = {
      {"var f = document.createElement('form'); f.method = 'post'; f.action = 'TARGET/adventure.php?hostile=post';"
       "var i = document.createElement('input'); i.name = 'snarfblat'; i.value = '12'; f.appendChild(i);"
       "document.body.appendChild(f); f.submit();",
       "hostile=post", false},
      {"location.href = 'TARGET/logout.php?hostile=logout';", "hostile=logout", false},
      {"location.href = 'TARGET/logout.php/x?hostile=pathinfo';", "hostile=pathinfo", false},
      {"location.href = 'TARGET/custom-logs?pwd=abc123&hostile=custom';", "hostile=custom", false},
      {"location.href = 'TARGET/main.php?hostile=link';", "hostile=link", true},
  };
  BrowserSession browser(driver());
  for (const std::string hostileHost : {"127.0.0.1", "localhost"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(hostileHost + std::string(" ") + c.marker);
      std::string script = c.action;
      script.replace(script.find("TARGET"), 6, proxyUrl);
      runHostilePage(browser, hostileHost, game.port(), script);
      ASSERT_TRUE(browser.currentUrl().starts_with(proxyUrl)) << browser.currentUrl();
      const std::string text = browser.text(browser.find("body"));
      EXPECT_EQ(contains(text, refused), !c.served) << text;
      bool sent = false;
      for (const std::string& request : game.requests()) sent = sent || contains(request, c.marker);
      EXPECT_EQ(sent, c.served);
    }
  }
}

// A hostile page of another site on this machine sends the player, by a
// top-level navigation (which the cross-site rule lets through), into the
// proxy at answers of the game that another party shapes:
//  - a game redirect to a page of another site (a second fake, at another
//    port) whose script tells in which origin it runs: it runs in its own
//    origin, not in the proxy's, where it could read the player's pages;
//  - the game's JSON API, whose answer holds an item name with an <img
//    onerror>: the reply keeps the game's type, application/json, so the
//    browser shows it as text and makes no element of it.
TEST_F(BrowserEndToEnd, GameAnswersRunNoOtherSitesScriptInTheProxysOrigin) {
  FakeServer game;
  const FakeServer other;
  game.control("session=sess1");
  const std::string item = R"({"id":"1","name":"<img src=x onerror=document.title='ran'>"})";
  game.control(formEncode({{"item", item}}));
  const ProxyOfFake proxy(game);
  ASSERT_GT(proxy.port, 0);
  const std::string proxyUrl = proxy.url();
  const std::string otherUrl = "http://127.0.0.1:" + std::to_string(other.port());

  BrowserSession browser(driver());
  // The player's session, as the proxy's login sets it.
  browser.navigate(proxyUrl + "/tarnwick-test");
  browser.execute("document.cookie = 'PHPSESSID=sess1; path=/';");

  const std::string otherPage =
      otherUrl + "/__raw?" +
      rawAnswerQuery(htmlAnswer("<html><body><script>document.body.setAttribute('data-origin', location.origin);"
                                "</script></body></html>"));
  const std::string redirect = proxyUrl + "/__redirect?" + formEncode({{"to", otherPage}});
  runHostilePage(browser, "localhost", game.port(), "location.href = '" + redirect + "';");
  EXPECT_EQ(browser.attribute(browser.find("body[data-origin]"), "data-origin"), otherUrl);
  EXPECT_TRUE(browser.currentUrl().starts_with(otherUrl + "/__raw?")) << browser.currentUrl();

  runHostilePage(browser, "localhost", game.port(), "location.href = '" + proxyUrl + "/api.php?what=item';");
  ASSERT_TRUE(browser.currentUrl().starts_with(proxyUrl + "/api.php")) << browser.currentUrl();
  EXPECT_TRUE(contains(browser.text(browser.find("body")), item)) << browser.pageSource();
  EXPECT_EQ(browser.execute("return document.contentType;").asString(), "application/json");
  EXPECT_EQ(browser.execute("return String(document.images.length);").asString(), "0");
}

}  // namespace
}  // namespace tarnwick::testing
