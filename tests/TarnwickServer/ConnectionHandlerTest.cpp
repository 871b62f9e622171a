// The browser connection handler on in-memory connections: its own
// replies (exact bytes), the Host check, and what a forwarded request puts
// on the queues (record, class, URI, form parameters).
#include "TarnwickServer/ConnectionHandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <thread>
#include <variant>

#include "Brelm/HttpLowlevel/BrowserRequest.h"
#include "Logging/LoggingFixture.h"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Stands in the handler's own replies and in forwarded ones alike, so it ends after its last
// header without the blank line that would close the head.
const std::string kSafetyHead =
    "X-Frame-Options: SAMEORIGIN\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: same-origin\r\n";
// The extra line break at the end is the blank line that closes the head, so a test appends the
// body directly. It is built from kSafetyHead, which must therefore be defined above it.
const std::string kTextHead = "Content-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n" + kSafetyHead + "\r\n";
const std::string kHtmlHead = "Content-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n" + kSafetyHead + "\r\n";

// A request with a Host header for the proxy's port.
std::string request(const std::string& line, const std::string& headers = "", const std::string& body = "") {
  // The first argument comes without its line break, while each header passed in must bring its
  // own. With no headers, the blank line follows the Host line at once.
  return line + "\r\nHost: 127.0.0.1:18481\r\n" + headers + "\r\n" + body;
}

// A form POST with its Content-Length.
std::string post(const std::string& path, const std::string& body) {
  // The length counts bytes, not characters: a raw \xE9 in the body counts as one.
  return request("POST " + path + " HTTP/1.1", "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
}

// What the handler asked the session lookup for. The defaulted comparison lets a test match the
// recorded lookups as whole values.
struct Lookup {
  std::optional<std::string> cookie;
  std::string baseUrl;
  bool operator==(const Lookup&) const = default;
};

// The context's callbacks capture this fixture and its queues, so the members they use are
// declared before it. Requests that reach a queue have to be answered by the test, through forward
// or by hand; requests the handler answers itself go through serve.
class ConnectionHandlerTest : public testing::LoggingTest {
 protected:
  // Page and chat get separate channel and time objects, so a test can tell by pointer which pair
  // a record was given.
  ServerSessionType session{std::make_shared<RequestChannel>(), std::make_shared<RequestChannel>(),
                            std::make_shared<Cell<Timestamp>>(), std::make_shared<Cell<Timestamp>>(),
                            std::make_shared<SessionDataType>(nullptr, nullptr)};
  // Guards lookups: the callback runs on whichever thread serves the connection, which in forward
  // is not the test's own.
  std::mutex lookupMutex;
  std::vector<Lookup> lookups;
  bool lookupFails = false;
  std::shared_ptr<RequestQueue> serial = std::make_shared<RequestQueue>();
  std::shared_ptr<RequestQueue> concurrent = std::make_shared<RequestQueue>();
  // Members are initialised in the order of declaration, and the concurrent queue is copied into
  // the context as a pointer here, so it has to exist by now.
  ConnectionHandlerContext context{
      [this](const std::optional<std::string>& cookie, const std::string& baseUrl) {
        std::lock_guard lock(lookupMutex);
        // Recorded before the failure is thrown, so a failed lookup still counts as a lookup.
        lookups.push_back({cookie, baseUrl});
        if (lookupFails) throw InternalError("no session");
        return session;
      },
      // The serial road hands its item to the test through a queue of its
      // own and returns the answer the test gives.
      [this](const RequestQueueItem& item) {
        // The test answers through its copy of the item, and the wait below sees that answer
        // because copies share the reply slot. Until then the serving thread is blocked here.
        serial->push(item);
        return item.replySlot.get();
      },
      concurrent, channels->textLogQueue(), channels->discardQueue(), channels->globalStuff(), 18481};

  // Serves one connection that the handler answers itself.
  std::string serve(const std::string& raw) {
    // Runs the handler on the calling thread. A page request that gets as far as the serial
    // callback would wait here for an answer nobody gives; such requests need forward.
    MemoryConn conn(raw);
    serveConnection(context, conn);
    EXPECT_TRUE(conn.closed());
    return conn.sent();
  }

  struct Forwarded {
    RequestQueueItem item;
    std::string sent;
  };

  // Serves one forwarded request: takes its item from the queue of its
  // class and answers it with the response or the failure.
  Forwarded forward(const std::string& raw, RequestClass expected = RequestClass::Page,
                    std::variant<Response, std::exception_ptr> answer = Response{200, "", {}, "ok"}) {
    // The connection is declared before the thread that uses it and the thread is joined below, so
    // the reference the thread holds stays valid throughout.
    MemoryConn conn(raw);
    std::thread server([&] { serveConnection(context, conn); });
    RequestQueue& right = expected == RequestClass::Chat ? *concurrent : *serial;
    RequestQueue& wrong = expected == RequestClass::Chat ? *serial : *concurrent;
    std::optional<RequestQueueItem> item = right.popFor(30s);
    // An item on the wrong queue is reported but still taken and answered. Left alone, it would
    // keep the serving thread waiting for its reply, and the join below would never return.
    if (!item) {
      ADD_FAILURE() << "nothing on the expected queue for " << raw;
      item = wrong.popFor(30s);
    }
    if (item) {
      // A failure put into the slot comes out as an exception in the thread that waits for the
      // reply, which is how a dispatcher's error reaches the handler.
      if (auto* response = std::get_if<Response>(&answer)) item->replySlot.set(*response);
      else item->replySlot.fail(std::get<std::exception_ptr>(answer));
    }
    server.join();
    EXPECT_TRUE(conn.closed());
    // One request makes one item: after the one taken above, both queues must be empty.
    EXPECT_EQ(serial->size() + concurrent->size(), 0u);
    return {item.value_or(RequestQueueItem{}), conn.sent()};
  }

  // Shows that a request was answered by the handler alone: it reached neither queue and did not
  // even ask for a session.
  bool nothingQueuedOrLookedUp() {
    std::lock_guard lock(lookupMutex);
    return serial->size() == 0 && concurrent->size() == 0 && lookups.empty();
  }
};

// The workaround is added when the browser's text contains "Safari" but not "Chrome", both with
// exact case: "Safari/605 chrome/1" gets it and "safari/605" does not. An empty header differs
// from none, as it still adds the separating space.
TEST(ConnectionRules, UserAgentTable) {
  struct Case {
    std::optional<std::string> browser;
    std::string sent;
  };
  const std::string own = "tarnwick/3.9-davuzada (linux)";
  const std::string workaround = " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";
  const Case cases[] = {
      {std::nullopt, own},
      {"", own + " "},
      {"Mozilla/5.0 Firefox/115.0", own + " Mozilla/5.0 Firefox/115.0"},
      {"Mozilla/5.0 Version/16.5 Safari/605.1.15", own + " Mozilla/5.0 Version/16.5 Safari/605.1.15" + workaround},
      {"Mozilla/5.0 Chrome/120.0 Safari/537.36", own + " Mozilla/5.0 Chrome/120.0 Safari/537.36"},
      {"Mozilla/5.0 safari/605", own + " Mozilla/5.0 safari/605"},
      {"Mozilla/5.0 Safari/605 chrome/1", own + " Mozilla/5.0 Safari/605 chrome/1" + workaround},
  };
  for (const Case& c : cases) EXPECT_EQ(serverUserAgent(c.browser), c.sent) << c.browser.value_or("none");
}

TEST(ConnectionRules, HostTable) {
  struct Case {
    std::optional<std::string> host;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1", true},        {"127.0.0.1:18481", true}, {"localhost", true},     {"LocalHost:18481", true},
      {"[::1]", true},            {"[::1]:18481", true},     {std::nullopt, false},   {"", false},
      {"127.0.0.1:80", false},    {"localhost:", false},     {"evil.example", false}, {"evil.example:18481", false},
      {"127.0.0.1.evil", false},  {"localhost.evil:18481", false}, {"[::1", false},  {"[::2]:18481", false},
      {"127.0.0.2", false},       {"0.0.0.0:18481", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLocalHost(c.host, 18481), c.local) << c.host.value_or("no Host");
}

// Which requests from pages of other sites are refused: the browser's
// Sec-Fetch-Site (or, without it, Origin) marks them, and only a top-level
// GET navigation to a game page other than the logout goes through.
TEST(ConnectionRules, CrossSiteTable) {
  // The headers of a row are complete lines with their line breaks, since they are pasted between
  // the request line and the closing blank line.
  struct Case {
    std::string requestLine;
    std::string headers;
    bool refused;
  };
  const std::string crossNavigate = "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n";
  const Case cases[] = {
      // Neither header: a command-line client or an older browser.
      {"POST /adventure.php", "", false},
      {"GET /custom-logs?pwd=abc", "", false},
      // The proxy's own pages and typed-in addresses.
      {"POST /adventure.php", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n", false},
      {"GET /custom-logs?pwd=abc", "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n", false},
      {"GET /logout.php", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: navigate\r\n", false},
      {"POST /adventure.php", "Origin: http://127.0.0.1:18481\r\n", false},
      {"POST /adventure.php", "Origin: http://localhost:18481\r\n", false},
      {"POST /adventure.php", "Origin: http://[::1]:18481\r\n", false},
      // Another site's page: a game page opened by a link goes through ...
      {"GET /main.php", crossNavigate + "Sec-Fetch-Dest: document\r\n", false},
      {"GET /main.php", crossNavigate, false},
      {"GET /main.php", "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: navigate\r\n", false},
      // ... nothing else does.
      {"POST /adventure.php", crossNavigate, true},
      {"POST /adventure.php", "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: navigate\r\n", true},
      {"GET /main.php", crossNavigate + "Sec-Fetch-Dest: iframe\r\n", true},
      {"GET /main.php", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n", true},
      {"GET /logout.php", crossNavigate, true},
      {"GET //logout.php", crossNavigate, true},
      {"GET /custom-logs?pwd=abc", crossNavigate, true},
      {"GET /tarnwick-shutdown?secretkey=x", crossNavigate, true},
      {"GET /tarnwick-test", "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: navigate\r\n", true},
      {"POST /adventure.php", "Sec-Fetch-Site: CROSS-SITE\r\n", true},
      {"POST /adventure.php", "Origin: http://127.0.0.1:8080\r\n", true},
      {"POST /adventure.php", "Origin: null\r\n", true},
      {"GET /main.php", "Origin: http://evil.example\r\n", true},
      // Sec-Fetch-Site is the browser's own word and outranks Origin.
      {"POST /adventure.php", "Sec-Fetch-Site: same-origin\r\nOrigin: http://evil.example\r\n", false},
  };
  for (const Case& c : cases) {
    const std::string head = c.requestLine + " HTTP/1.1\r\n";
    MemoryConn conn(head + c.headers + "\r\n");
    const RequestResult read = receiveRequestHead(conn);
    // Stops the test on a head that did not parse, because the std::get below would throw on it.
    ASSERT_TRUE(std::holds_alternative<Request>(read)) << head;
    EXPECT_EQ(isRefusedCrossSite(std::get<Request>(read), 18481), c.refused) << head << c.headers;
  }
}

// In URI syntax a leading "//" introduces a host, yet here that text is kept as the path, with its
// slashes reduced to one. A host that follows a scheme is dropped together with the fragment, and
// an empty path becomes "/".
TEST(ConnectionRules, RequestTargetAndNormalisedUri) {
  struct Case {
    std::string target;
    std::string forwarded;
  };
  const Case cases[] = {
      {"/main.php?a=1", "/main.php?a=1"},
      {"//tarnwick-test", "/tarnwick-test"},
      {"///evil.example/x?y", "/evil.example/x?y"},
      {"http://evil.example/main.php?a=1#top", "/main.php?a=1"},
      {"http://127.0.0.1:18481", "/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalisedUri(requestTarget(parse_uri_or_fail(c.target))).toString(), c.forwarded) << c.target;
}

// Only the whole key with exact case matches: 31 or 33 of its 32 characters fail. Two empty
// strings do not match either, so an empty key can't be met by an empty parameter.
TEST(ConnectionRules, ShutdownKeyComparison) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(shutdownKeyMatches(key, key));
  EXPECT_FALSE(shutdownKeyMatches(std::nullopt, key));
  EXPECT_FALSE(shutdownKeyMatches("", key));
  EXPECT_FALSE(shutdownKeyMatches("0123456789ABCDEF0123456789ABCDEF", key));
  EXPECT_FALSE(shutdownKeyMatches(key.substr(0, 31), key));
  EXPECT_FALSE(shutdownKeyMatches(key + "0", key));
  EXPECT_FALSE(shutdownKeyMatches("", ""));
}

// This reply needs no context, session or queue, only the connection, which it also closes. The
// status line keeps the space after the code although no reason text follows.
TEST(ConnectionRules, NotReadyReplyBytes) {
  MemoryConn conn("GET /main.php HTTP/1.1\r\nHost: localhost\r\n\r\n");
  answerNotReady(conn);
  EXPECT_EQ(conn.sent(), "HTTP/1.1 503 \r\n" + kTextHead +
                             "Error: Tarnwick is still loading data files. Try again in a minute.");
  EXPECT_TRUE(conn.closed());
}

// An in-memory connection that tells how it was closed: at once, or with
// the careful close after a reply (connCloseAfterReply).
class CloseRecordingConn final : public BufferedConn {
 public:
  explicit CloseRecordingConn(std::string input) : input_(std::move(input)) {}
  // The close has to happen in this destructor: once it has finished, a virtual call no longer
  // reaches this class's closeTransport.
  ~CloseRecordingConn() override { closeOnce(); }
  // Notes which kind of close was asked for and then closes at once. The time limit is ignored, so
  // no test waits for it.
  void connCloseAfterReply(std::chrono::milliseconds) override {
    careful_ = true;
    connClose();
  }
  const std::vector<std::string>& sends() const { return sends_; }
  bool careful() const { return careful_; }
  bool closed() const { return closed_; }

 protected:
  // Hands over the whole input on the first call and an empty string from then on, like a browser
  // that sends nothing more.
  std::string receivePiece() override { return std::exchange(input_, {}); }
  // Each call adds one entry, so the number of entries is the number of sends that reached the
  // transport, however the handler assembled the reply.
  void sendAll(const std::string& bytes) override { sends_.push_back(bytes); }
  void closeTransport() override { closed_ = true; }

 private:
  std::string input_;
  std::vector<std::string> sends_;
  bool careful_ = false;
  bool closed_ = false;
};

// The reply leaves in one send. A request read to its end closes the
// connection at once; one left partly unread (refused, or unreadable) gets
// the careful close, so the browser gets the reply rather than a reset.
TEST_F(ConnectionHandlerTest, ReplyInOneSendAndHowTheConnectionCloses) {
  struct Case {
    std::string raw;
    std::string replyStart;
    bool careful;
  };
  // The 413 row announces one byte more than allowed and sends no body, so the refusal rests on
  // the length alone. The 403 row leaves its three body bytes unread. The last row shows that an
  // unreadable request is answered with status 200, which makes the kind of close the telling
  // part.
  const Case cases[] = {
      {request("GET /tarnwick-test HTTP/1.1"), "HTTP/1.1 200 \r\n", false},
      {post("/tarnwick-test", "a=1"), "HTTP/1.1 200 \r\n", false},
      {"POST /main.php HTTP/1.1\r\nHost: rebound.example\r\nContent-Length: 3\r\n\r\na=1", "HTTP/1.1 403 \r\n",
       true},
      {request("POST /main.php HTTP/1.1", "Content-Length: " + std::to_string(kMaxBrowserBodyBytes + 1) + "\r\n"),
       "HTTP/1.1 413 \r\n", true},
      {"GET\r\n\r\n", "HTTP/1.1 200 \r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    CloseRecordingConn conn(c.raw);
    serveConnection(context, conn);
    // Checked with an assertion that ends the test, since the next line indexes the first send.
    ASSERT_EQ(conn.sends().size(), 1u);
    EXPECT_TRUE(conn.sends()[0].starts_with(c.replyStart));
    EXPECT_TRUE(conn.closed());
    EXPECT_EQ(conn.careful(), c.careful);
  }
  EXPECT_TRUE(nothingQueuedOrLookedUp());
}

// The request bodies that all connections hold stay within their bound: a
// body that would pass it gets the 503 before any more of it is read, by its
// length or at the chunk that would pass it, and so does one whose decoded
// form would (many tiny fields); one within it is read.
TEST_F(ConnectionHandlerTest, HeldBodiesBoundTable) {
  // The bytes left under the bound once the other connection below holds the rest; the bodies in
  // the table are sized around it.
  constexpr size_t kRoom = 200;
  OpenConnections open(kMaxBrowserConnections, kMaxHeldBodyBytes);
  // Stands for all other connections. It has to live to the end of the test, or the room it takes
  // up would no longer be held.
  const auto others = open.admit({});
  ASSERT_TRUE(others->holdBody(kMaxHeldBodyBytes - kRoom));
  const std::string held = "HTTP/1.1 503 \r\n" + kTextHead +
                           "Error: Tarnwick holds too many request bodies at once (at most 64 MiB in all). Try "
                           "again in a moment.";
  // The sizes are hexadecimal: 80 is 128 bytes and 50 is 80 bytes. The first chunk fits into the
  // 200 bytes of room, and the second would bring the body to 208.
  const std::string chunks =
      "80\r\n" + std::string(128, 'a') + "\r\n50\r\n" + std::string(80, 'a') + "\r\n0\r\n\r\n";
  struct Case {
    std::string raw;
    std::string replyStart;
    bool careful;  // the body was left partly unread
  };
  // The first body is 201 bytes, one over the room. The 100 ampersands do fit and are read to the
  // end, so the close is the plain one although the reply is still the 503: it is their decoded
  // form that passes the bound. The last body, 102 bytes with a single field, stays within it.
  const Case cases[] = {
      {post("/tarnwick-test", std::string(kRoom + 1, 'a')), held, true},
      {request("POST /tarnwick-test HTTP/1.1", "Transfer-Encoding: chunked\r\n", chunks), held, true},
      {post("/tarnwick-test", std::string(kRoom / 2, '&')), held, false},
      {post("/tarnwick-test", "a=" + std::string(kRoom / 2, 'a')), "HTTP/1.1 200 ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 60));
    CloseRecordingConn conn(c.raw);
    const auto entry = open.admit({});
    serveConnection(context, conn, entry.get());
    ASSERT_EQ(conn.sends().size(), 1u);
    EXPECT_TRUE(conn.sends()[0].starts_with(c.replyStart)) << conn.sends()[0];
    EXPECT_EQ(conn.careful(), c.careful);
    // The entry of this case is still alive here, so it is serveConnection that returned the
    // bytes, not the entry's destructor.
    EXPECT_EQ(open.heldBodyBytes(), kMaxHeldBodyBytes - kRoom);  // given back once answered
  }
  EXPECT_TRUE(nothingQueuedOrLookedUp());
}

// The handler answers this page from its own text, so it works without a session and without
// anything taking items off the queues.
TEST_F(ConnectionHandlerTest, OwnTestPage) {
  EXPECT_EQ(serve(request("GET /tarnwick-test HTTP/1.1")), "HTTP/1.1 200 \r\n" + kTextHead + "Tarnwick is alive.");
  EXPECT_TRUE(nothingQueuedOrLookedUp());
}

// Only the first secretkey of the query counts: a wrong one followed by the right one is denied,
// and the reverse closes. A key in a POST body is not looked at.
TEST_F(ConnectionHandlerTest, ShutdownKeyTable) {
  const std::string key = global().shutdownSecretKey;
  const std::string closing = "HTTP/1.1 200 \r\n" + kHtmlHead +
                              "<html><body><p style=\"color: green\">Closing.</p></body></html>";
  // A denial carries status 200 just like a success, so the rows compare the complete reply.
  const std::string denied = "HTTP/1.1 200 \r\n" + kHtmlHead +
                             "<html><body><p style=\"color: darkorange\">Denied.</p></body></html>";
  const std::string forbidden = "HTTP/1.1 403 \r\n" + kTextHead + "Forbidden host";
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string raw;
    std::string reply;
  };
  // The row that succeeds has to stay last. It sets the shutdown signal and nothing in the loop
  // clears it, so a denied row after it would find the signal still set.
  const Case cases[] = {
      {request("GET /tarnwick-shutdown HTTP/1.1"), denied},
      {request("GET /tarnwick-shutdown?other=" + key + " HTTP/1.1"), denied},
      {request("GET /tarnwick-shutdown?secretkey=wrong HTTP/1.1"), denied},
      {request("GET /tarnwick-shutdown?secretkey=" + upper + " HTTP/1.1"), denied},
      {post("/tarnwick-shutdown", "secretkey=" + key), denied},
      {request("GET /tarnwick-shutdown?secretkey=wrong&secretkey=" + key + " HTTP/1.1"), denied},
      // A page of another site whose name was rebound to 127.0.0.1.
      {"GET /tarnwick-shutdown?secretkey=" + key + " HTTP/1.1\r\nHost: rebound.example:18481\r\n\r\n", forbidden},
      {request("GET /tarnwick-shutdown?secretkey=" + key + "&secretkey=wrong HTTP/1.1"), closing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serve(c.raw), c.reply) << c.raw;
    EXPECT_EQ(global().shutdownSignal.load(), c.reply == closing) << c.raw;
  }
  EXPECT_TRUE(nothingQueuedOrLookedUp());
}

// The three paths would otherwise take three different roads: a page for the serial queue, the
// handler's own page and a chat request. Each is tried with a foreign name and with no Host
// header, and the reply is the same.
TEST_F(ConnectionHandlerTest, ForeignHostIsForbiddenBeforeAnythingElse) {
  const std::string forbidden = "HTTP/1.1 403 \r\n" + kTextHead + "Forbidden host";
  for (const std::string path : {"/main.php", "/tarnwick-test", "/newchatmessages.php"}) {
    EXPECT_EQ(serve("GET " + path + " HTTP/1.1\r\nHost: rebound.example:18481\r\n\r\n"), forbidden) << path;
    EXPECT_EQ(serve("GET " + path + " HTTP/1.0\r\n\r\n"), forbidden) << path;
  }
  EXPECT_TRUE(nothingQueuedOrLookedUp());
}

// A browser that closes without sending is only an INFO line, while a malformed request is a
// WARNING; both still get a reply. The failure is shown in printed notation, so the line break in
// the bad request line appears as backslash characters rather than breaking the text.
TEST_F(ConnectionHandlerTest, UnreadableRequestTable) {
  struct Case {
    std::string raw;
    std::string console;
    std::string printed;
  };
  const Case cases[] = {
      {"", "INFO: browser closed request", "ErrorClosed"},
      {"GET\r\n\r\n", "WARNING: error receiving browser request: ErrorParse "
                      "\"parseRequestHead Request command line parse failure: GET\\r\\n\"",
       "ErrorParse \"parseRequestHead Request command line parse failure: GET\\r\\n\""},
      {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: many\r\n\r\n",
       "WARNING: error receiving browser request: ErrorParse \"unrecognized Content-Length value many\"",
       "ErrorParse \"unrecognized Content-Length value many\""},
  };
  for (const Case& c : cases) {
    // The check below expects exactly one line, so lines from the previous row must be gone.
    console.clear();
    EXPECT_EQ(serve(c.raw), "HTTP/1.1 200 \r\n" + kTextHead + "Error getting request from browser: " + c.printed);
    EXPECT_THAT(console.lines(), ElementsAre(c.console));
  }
  EXPECT_TRUE(nothingQueuedOrLookedUp());
}

// The class depends on the whole path with exact case, after leading slashes are reduced, and not
// on the query: "//favicon.ico" is chat, "/Favicon.ico" and "/favicon.ico/" are pages.
TEST_F(ConnectionHandlerTest, RequestClassTable) {
  struct Case {
    std::string target;
    RequestClass cls;
    std::string uri;
  };
  const Case cases[] = {
      {"/main.php", RequestClass::Page, "/main.php"},
      {"/favicon.ico", RequestClass::Chat, "/favicon.ico"},
      {"/newchatmessages.php?lasttime=5", RequestClass::Chat, "/newchatmessages.php?lasttime=5"},
      {"/submitnewchat.php?graf=hi", RequestClass::Chat, "/submitnewchat.php?graf=hi"},
      {"/Favicon.ico", RequestClass::Page, "/Favicon.ico"},
      {"/favicon.ico/", RequestClass::Page, "/favicon.ico/"},
      {"//favicon.ico", RequestClass::Chat, "/favicon.ico"},
      // Not the own test page: its path as read is not "/tarnwick-test".
      {"//tarnwick-test", RequestClass::Page, "/tarnwick-test"},
      {"http://game.example/main.php?a=1", RequestClass::Page, "/main.php?a=1"},
  };
  for (const Case& c : cases) {
    const Forwarded f = forward(request("GET " + c.target + " HTTP/1.1"), c.cls);
    EXPECT_EQ(f.item.requestUri.toString(), c.uri) << c.target;
    // The test's answer has no headers of its own, so this shows what a forwarded reply gains: the
    // safety headers, but no content type or cache rule.
    EXPECT_EQ(f.sent, "HTTP/1.1 200 \r\n" + kSafetyHead + "\r\nok") << c.target;
    const RefType& ref = f.item.ref;
    const ConnectionType& connection = refConnection(ref);
    const bool chat = c.cls == RequestClass::Chat;
    EXPECT_EQ(connection.requestClassTag, chat ? "w" : "s") << c.target;
    // These compare pointers: the record must share the session's own objects, not hold equal
    // copies.
    EXPECT_EQ(connection.requestChannel, chat ? session.chatRequestChannel : session.pageRequestChannel);
    EXPECT_EQ(connection.lastRequestEnd, chat ? session.chatLastRequestEnd : session.pageLastRequestEnd);
    // Chat requests are kept out of the request log by giving them the discarding queue, while
    // their HTTP log goes to the same text log as that of pages.
    EXPECT_EQ(ref.logStuff.requestLogChan, chat ? channels->discardQueue() : channels->textLogQueue());
    EXPECT_EQ(ref.logStuff.httpLogChan, channels->textLogQueue());
  }
}

// Parameters come from the body whatever the method, and an empty body gives none at all rather
// than an empty list. Decoding works on bytes: %E9 and a raw \xE9 both become that one byte.
// Fields are split before decoding, so %26 ends up as "&" inside the value of p.
TEST_F(ConnectionHandlerTest, FormParameterTable) {
  struct Case {
    std::string raw;
    std::optional<Params> params;
  };
  const Case cases[] = {
      {request("GET /main.php HTTP/1.1"), std::nullopt},
      {post("/main.php", ""), std::nullopt},
      {request("GET /main.php HTTP/1.1", "Content-Length: 5\r\n", "a=1&b"), Params{{"a", "1"}, {"b", ""}}},
      {post("/login.php", "n=%E9&v=\xE9&p=a+b%26c"), Params{{"n", "\xE9"}, {"v", "\xE9"}, {"p", "a b&c"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(forward(c.raw).item.formParams, c.params) << c.raw;
}

TEST_F(ConnectionHandlerTest, RecordCarriesCookieUserAgentAndGameServer) {
  const Forwarded plain = forward(request("GET /main.php HTTP/1.1"));
  EXPECT_EQ(refConnection(plain.item.ref).browserCookie, std::nullopt);
  EXPECT_EQ(refConnection(plain.item.ref).serverUserAgent, "tarnwick/3.9-davuzada (linux)");
  EXPECT_EQ(refConnection(plain.item.ref).serverBaseUri.toString(), "http://www.brelm.example/");
  // A forwarded record starts without valid state; the handler does not load it.
  EXPECT_FALSE(plain.item.ref.stateValid);
  EXPECT_EQ(plain.item.ref.globalStuff, channels->globalStuff());
  EXPECT_EQ(refSessionData(plain.item.ref), session.serverSessionData);

  // The address is read anew for each request: the same context uses this value for the next one.
  // It is written without a final slash, and the record's address has one.
  settings.set("TARNWICK_SERVER", "http://127.0.0.1:1234");
  const Forwarded withCookie =
      forward(request("GET /main.php HTTP/1.1", "Cookie: PHPSESSID=abc; a=\xE9\r\nUser-Agent: UA/1\r\nCookie: x=2\r\n"));
  // Of the two Cookie headers the first is used and "x=2" is ignored. Its byte \xE9 passes through
  // unchanged.
  EXPECT_EQ(refConnection(withCookie.item.ref).browserCookie, "PHPSESSID=abc; a=\xE9");
  EXPECT_EQ(refConnection(withCookie.item.ref).serverUserAgent, "tarnwick/3.9-davuzada (linux) UA/1");
  EXPECT_EQ(refConnection(withCookie.item.ref).serverBaseUri.toString(), "http://127.0.0.1:1234/");
  // Read without the lock, which is fine because forward has joined both serving threads by now.
  // The lookup gets the same cookie and address as the record.
  EXPECT_THAT(lookups, ElementsAre(Lookup{std::nullopt, "http://www.brelm.example/"},
                                   Lookup{"PHPSESSID=abc; a=\xE9", "http://127.0.0.1:1234/"}));
}

TEST_F(ConnectionHandlerTest, FailuresAfterReadingGetTheErrorPage) {
  const std::string head = "HTTP/1.1 500 \r\n" + kTextHead;
  // The dispatcher's failure.
  EXPECT_EQ(forward(request("GET /main.php HTTP/1.1"), RequestClass::Page,
                    std::make_exception_ptr(InternalError("boom")))
                .sent,
            head + "Error:\n\nInternal error: boom");
  // The handler's own steps fail: the browser still gets a reply.
  lookupFails = true;
  EXPECT_EQ(serve(request("GET /main.php HTTP/1.1")), head + "Error:\n\nInternal error: no session");
  // Reset so that the next failure can only come from the address.
  lookupFails = false;
  settings.set("TARNWICK_SERVER", "no server");
  // The slash is appended before the address is parsed, which is why the message ends in "no
  // server/".
  EXPECT_EQ(serve(request("GET /main.php HTTP/1.1")),
            head + "Error:\n\nInternal error: Invalid game server address (TARNWICK_SERVER): no server/");
  // Neither of the handler's own failures left an item behind for a dispatcher to run.
  EXPECT_EQ(serial->size() + concurrent->size(), 0u);
}

// A memory connection whose browser can be told to leave.
class LeavingConn : public ConnFunctionsBundle {
 public:
  // Every operation is passed on to a plain memory connection; only the question whether the
  // browser has gone is answered here, from the flag.
  explicit LeavingConn(std::string input) : conn_(std::move(input)) {}
  std::string connReadBlock(size_t n) override { return conn_.connReadBlock(n); }
  std::string connReadLine() override { return conn_.connReadLine(); }
  void connWriteBlock(std::string bytes) override { conn_.connWriteBlock(std::move(bytes)); }
  void connFlush() override { conn_.connFlush(); }
  std::string connGetContents() override { return conn_.connGetContents(); }
  void connClose() override { conn_.connClose(); }
  bool connPeerGone() const override { return gone.load(); }
  // Atomic because the test sets it while another thread is serving the connection.
  std::atomic<bool> gone{false};

 private:
  MemoryConn conn_;
};

// A page request's record looks at its browser's connection while the page
// is dispatched (on another thread, as a queued page's on the serial
// thread), and never once the reply is written: the connection is not the
// record's to look at then, though records outlive it. Chat has none.
class BrowserPresenceConcurrency : public ConnectionHandlerTest {};

TEST_F(BrowserPresenceConcurrency, ARecordLooksAtItsBrowserOnlyWhileThePageIsDispatched) {
  LeavingConn conn(request("GET /main.php HTTP/1.1"));
  std::thread server([&] { serveConnection(context, conn); });
  std::optional<RequestQueueItem> item = serial->popFor(30s);
  ASSERT_TRUE(item);
  // This copy keeps the presence object alive past the reply, so that it can still be asked after
  // the server thread has ended.
  const std::shared_ptr<BrowserPresence> browser = item->ref.otherStuff.browser;
  ASSERT_TRUE(browser);
  EXPECT_FALSE(browser->gone());
  conn.gone.store(true);
  // The answer changes with the connection while the page waits, so it is looked up on each call
  // and not remembered from the first.
  EXPECT_TRUE(browser->gone());
  EXPECT_TRUE(item->browserGone());
  item->replySlot.set(Response{200, "", {}, "ok"});
  server.join();
  // The connection's flag is still true, so a false here means the presence no longer consults the
  // connection at all. This is what lets a record outlive the connection without reading a
  // destroyed object.
  EXPECT_FALSE(browser->gone());

  EXPECT_FALSE(forward(request("GET /newchatmessages.php HTTP/1.1"), RequestClass::Chat).item.ref.otherStuff.browser);
}

}  // namespace
}  // namespace tarnwick
