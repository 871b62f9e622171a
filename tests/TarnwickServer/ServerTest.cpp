// The browser-side server in this process, over real sockets on 127.0.0.1,
// with stand-in request handlers.
#include "TarnwickServer/Server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "Logging/LoggingFixture.h"
#include "Util/BusyThreads.h"
#include "Util/Eventually.h"
#include "Util/UtilTypes.h"
#include "proxy/ProgramRun.h"
#include "proxy/Responses.h"

namespace tarnwick {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kSafetyHead =
    "X-Frame-Options: SAMEORIGIN\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: same-origin\r\n";
const std::string kTextHead = "Content-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n" + kSafetyHead + "\r\n";

// Sends the bytes on a new connection and reads the answer to its end.
std::string talk(int port, const std::string& raw) {
  TcpConn conn(openTCPConnection("127.0.0.1", port, 30s), 30s, "proxy");
  conn.connWriteBlock(raw);
  conn.connFlush();
  return conn.connGetContents();
}

std::string get(int port, const std::string& target, const std::string& headers = "") {
  return talk(port, "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n" + headers +
                            "\r\n");
}

// What a stand-in handler saw: the path, the class tag and the cookie.
Response describe(const std::string& who, const Uri& uri, const RefType& ref) {
  const ConnectionType& connection = refConnection(ref);
  return plainResponse(who + " " + uri.toString() + " " + connection.requestClassTag + " " +
                       connection.browserCookie.value_or("-"));
}

class ProxyServerTest : public ::testing::Test {
 protected:
  testing::LogDirs dirs;
  CapturingConsole console;
  ManualClock clock{makeUtcTimestamp(2012, 5, 6, 14, 3, 27)};
  MapSettings settings{{{"TARNWICK_DIRECTORY", dirs.baseDir}, {"TARNWICK_NETWORK_TIMEOUT", "30"}}};
  Services services{console, clock, settings};
  Slot<std::string> launched;
  Slot<bool> updated;
  std::chrono::seconds requestTimeout = kRequestTimeout;
  std::chrono::seconds headTimeout = kRequestHeadTimeout;
  size_t maxConnections = kMaxBrowserConnections;
  std::unique_ptr<ProxyServer> server;
  std::thread loop;

  ~ProxyServerTest() override {
    if (!loop.joinable()) return;
    server->globalStuff()->shutdownSignal.store(true);
    endLoopAndServer();
  }

  ServerOptions options(std::optional<std::string> port = "0") {
    ServerOptions options{dirs.workDir, std::move(port),
                          [updated = updated](const GlobalRefStuff&) mutable { updated.set(true); },
                          [launched = launched](const std::string& address) mutable { launched.set(address); }};
    options.requestTimeout = requestTimeout;
    options.headTimeout = headTimeout;
    options.maxConnections = maxConnections;
    return options;
  }

  // Starts the server and its accept loop; returns once the server is
  // ready (it marks itself ready just before it opens the browser).
  void start(const DispatcherMaker& makeDispatcher, RequestHandler chat = describeChat) {
    server = std::make_unique<ProxyServer>(services, options(), makeDispatcher, std::move(chat));
    loop = std::thread([this] { server->run(); });
    launched.get();
  }

  void start(RequestHandler dispatcher, RequestHandler chat = describeChat) {
    start([dispatcher](SessionFinder) { return dispatcher; }, std::move(chat));
  }

  static Response describeChat(const Uri& uri, const std::optional<Params>&, const RefType& ref) {
    return describe("chat", uri, ref);
  }

  int port() const { return server->port(); }

  // Ends the accept loop once the shutdown flag is set, then the server.
  // The loop reads the flag before each accept, so a connection wakes a
  // loop that waits in accept; a loop that read the flag already set ends
  // without accepting it. The connection asks for a page that prints
  // nothing, and its answer (or its reset when the listening socket
  // closes unaccepted) is read only after the server is gone, so no
  // connection thread outlives the test's console.
  void endLoopAndServer() {
    std::optional<TcpConn> wake;
    try {
      wake.emplace(openTCPConnection("127.0.0.1", port(), 30s), 30s, "proxy");
      wake->connWriteBlock("GET /tarnwick-test HTTP/1.1\r\nHost: localhost\r\n\r\n");
      wake->connFlush();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "cannot wake the accept loop: " << e.what();
    }
    loop.join();
    server.reset();
    try {
      if (wake) wake->connGetContents();
    } catch (const std::exception&) {
      // Reset: the loop had ended before it accepted the connection.
    }
  }
};

TEST_F(ProxyServerTest, ForwardsPagesAndChatToTheirHandlers) {
  start(RequestHandler([](const Uri& uri, const std::optional<Params>& params, const RefType& ref) {
    if (uri.path == "/fail.php") throw InternalError("dispatch failed");
    Response response = describe("page", uri, ref);
    if (params) response.body += " " + params->front().second;
    return response;
  }));
  EXPECT_EQ(get(port(), "/main.php?a=1", "Cookie: PHPSESSID=abc\r\n"),
            "HTTP/1.1 200 \r\n" + kSafetyHead + "\r\npage /main.php?a=1 s PHPSESSID=abc");
  EXPECT_EQ(talk(port(), "POST /login.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 7\r\n\r\nname=Bo"),
            "HTTP/1.1 200 \r\n" + kSafetyHead + "\r\npage /login.php s - Bo");
  EXPECT_EQ(get(port(), "/newchatmessages.php"), "HTTP/1.1 200 \r\n" + kSafetyHead + "\r\nchat /newchatmessages.php w -");
  EXPECT_EQ(get(port(), "/fail.php"), "HTTP/1.1 500 \r\n" + kTextHead + "Error:\n\nInternal error: dispatch failed");
  EXPECT_EQ(get(port(), "/tarnwick-test"), "HTTP/1.1 200 \r\n" + kTextHead + "Tarnwick is alive.");
  EXPECT_EQ(talk(port(), "GET /main.php HTTP/1.1\r\nHost: rebound.example\r\n\r\n"),
            "HTTP/1.1 403 \r\n" + kTextHead + "Forbidden host");
}

TEST_F(ProxyServerTest, DispatcherFindsTheSessionsTheConnectionsUse) {
  start([](SessionFinder finder) {
    return [finder](const Uri&, const std::optional<Params>&, const RefType& ref) {
      const bool same = finder(refConnection(ref).browserCookie, refConnection(ref).serverBaseUri.toString())
                            .serverSessionData == refSessionData(ref);
      return plainResponse(same ? "same session" : "another session");
    };
  });
  EXPECT_THAT(get(port(), "/main.php", "Cookie: PHPSESSID=abc\r\n"), HasSubstr("same session"));
  EXPECT_THAT(get(port(), "/main.php"), HasSubstr("same session"));
}

TEST_F(ProxyServerTest, ShutdownNeedsTheKeyAndEndsTheLoop) {
  start(RequestHandler([](const Uri& uri, const std::optional<Params>&, const RefType& ref) {
    return describe("page", uri, ref);
  }));
  EXPECT_THAT(get(port(), "/tarnwick-shutdown?secretkey=0123"), HasSubstr("Denied."));
  EXPECT_THAT(get(port(), "/main.php"), HasSubstr("page /main.php"));
  EXPECT_THAT(console.lines(), ::testing::Not(Contains("Shutting down.")));
  EXPECT_THAT(get(port(), "/tarnwick-shutdown?secretkey=" + server->globalStuff()->shutdownSecretKey),
              HasSubstr("Closing."));
  // The loop ends without another connection, and the port is closed.
  const auto shuttingDown = [&] {
    const std::vector<std::string> lines = console.lines();
    return std::find(lines.begin(), lines.end(), "Shutting down.") != lines.end();
  };
  if (!testing::eventually(shuttingDown)) {
    ADD_FAILURE() << "the loop went on after the shutdown page";
    return;  // the fixture wakes and ends it
  }
  loop.join();
  EXPECT_ANY_THROW(openTCPConnection("127.0.0.1", port(), 30s));
  server.reset();
}

// A browser that sends its request a byte at a time, each well within the
// time limit of a single read, is cut off at the head's own deadline while
// it sends the head, at the request's while it sends the body.
TEST_F(ProxyServerTest, HeadAndBodyHaveTheirDeadlines) {
  headTimeout = 1s;
  requestTimeout = 2s;
  start(RequestHandler([](const Uri& uri, const std::optional<Params>&, const RefType& ref) {
    return describe("page", uri, ref);
  }));
  struct Case {
    std::string head;
    int deadline;
  };
  const Case cases[] = {{"GET /main.php HTTP/1.1\r\nHost: localhost\r\nX-Slow: ", 1},
                        {"POST /main.php HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n", 2}};
  for (const auto& [head, deadline] : cases) {
    SCOPED_TRACE(head);
    const Socket socket = openTCPConnection("127.0.0.1", port(), 30s);
    ASSERT_EQ(::send(socket.fd(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::atomic<bool> answered{false};
    std::thread trickle([&] {
      for (int i = 0; i < 1500 && !answered.load(); ++i) {
        if (::send(socket.fd(), "a", 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(20ms);
      }
    });
    const std::string answer = testing::readUntilClosed(socket);
    answered.store(true);
    trickle.join();
    EXPECT_THAT(answer, HasSubstr("Error getting request from browser: ErrorMisc"));
    EXPECT_THAT(answer, ::testing::EndsWith("the exchange with browser did not end within " +
                                            std::to_string(deadline) + " seconds\""));
  }
  EXPECT_THAT(get(port(), "/main.php"), HasSubstr("page /main.php"));
}

// At the cap of open connections a new one takes the place of the oldest
// that has not sent its request head: that one is closed without a reply.
TEST_F(ProxyServerTest, SilentConnectionsMakeRoomAtTheCap) {
  maxConnections = 2;
  start(RequestHandler([](const Uri& uri, const std::optional<Params>&, const RefType& ref) {
    return describe("page", uri, ref);
  }));
  const Socket oldest = openTCPConnection("127.0.0.1", port(), 30s);
  const Socket newer = openTCPConnection("127.0.0.1", port(), 30s);
  EXPECT_EQ(get(port(), "/main.php"), "HTTP/1.1 200 \r\n" + kSafetyHead + "\r\npage /main.php s -");
  EXPECT_EQ(testing::readUntilClosed(oldest), "");
  pollfd waiter{newer.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&waiter, 1, 0), 0) << "the newer silent connection was closed too";
}

// A stop request ends an accept loop that waits for a connection, without
// one from outside.
TEST_F(ProxyServerTest, StopRequestEndsTheLoopWhileItWaits) {
  start(RequestHandler([](const Uri& uri, const std::optional<Params>&, const RefType& ref) {
    return describe("page", uri, ref);
  }));
  EXPECT_THAT(get(port(), "/main.php"), HasSubstr("page /main.php"));
  const std::function<void()> stop = server->stopper();
  stop();
  loop.join();
  EXPECT_THAT(console.lines(), Contains("Shutting down."));
  server.reset();
  stop();  // harmless once the server is gone
}

TEST_F(ProxyServerTest, StartsTheDataFileUpdateAndOpensTheBrowserOnTheListeningPort) {
  start(RequestHandler([](const Uri& uri, const std::optional<Params>&, const RefType& ref) {
    return describe("page", uri, ref);
  }));
  EXPECT_TRUE(updated.get());
  EXPECT_EQ(launched.get(), "http://localhost:" + std::to_string(port()) + "/");
  EXPECT_THAT(get(port(), "/tarnwick-test"), HasSubstr("Tarnwick is alive."));
}

TEST_F(ProxyServerTest, StartFailuresOpenNoBrowser) {
  const Listener taken(0);
  const auto noHandler = [](SessionFinder) { return RequestHandler(); };
  try {
    ProxyServer inUse(services, options(std::to_string(taken.port())), noHandler, nullptr);
    ADD_FAILURE() << "started on a port in use";
  } catch (const TarnwickException& e) {
    EXPECT_THAT(e.display(), HasSubstr("Address already in use"));
  }
  EXPECT_THROW(ProxyServer(services, options("word"), noHandler, nullptr), TarnwickException);
  settings.set("TARNWICK_NETWORK_TIMEOUT", "never");
  EXPECT_THROW(ProxyServer(services, options(), noHandler, nullptr), TarnwickException);
  EXPECT_FALSE(launched.isFilled());
  // Without logs/info the logs cannot start, and nothing else does.
  std::filesystem::remove_all(dirs.workDir + "logs");
  updated = Slot<bool>();
  settings.set("TARNWICK_NETWORK_TIMEOUT", "30");
  EXPECT_ANY_THROW(ProxyServer(services, options(), noHandler, nullptr));
  EXPECT_FALSE(updated.isFilled());
  EXPECT_FALSE(launched.isFilled());
}

// The server with threads of its own at work: connections served while
// others wait on their browsers or their dispatch.
class ProxyServerConcurrency : public ProxyServerTest {
 protected:
  Slot<bool> slowEntered;
  Slot<bool> slowRelease;

  Slot<bool> chatEntered;
  Slot<bool> chatRelease;

  // A dispatcher that holds "/slow.php" until slowRelease is set, and a
  // chat handler that holds "/submitnewchat.php" until chatRelease is.
  void startWithSlowPage() {
    const auto holding = [](const std::string& who, const std::string& path, Slot<bool> entered,
                            Slot<bool> release) {
      return [=](const Uri& uri, const std::optional<Params>&, const RefType& ref) mutable {
        if (uri.path == path) {
          entered.set(true);
          release.get();
        }
        return describe(who, uri, ref);
      };
    };
    start(holding("page", "/slow.php", slowEntered, slowRelease),
          holding("chat", "/submitnewchat.php", chatEntered, chatRelease));
  }
};

// The thread that accepted a connection serves it; accepting goes on
// meanwhile, so neither silent browsers nor a page in dispatch hold up the
// next connection.
TEST_F(ProxyServerConcurrency, ConnectionsAreAcceptedWhileOthersAreServed) {
  startWithSlowPage();
  std::vector<Socket> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(openTCPConnection("127.0.0.1", port(), 30s));
  std::string slowAnswer;
  std::thread slow([&] { slowAnswer = get(port(), "/slow.php"); });
  slowEntered.get();
  EXPECT_THAT(get(port(), "/newchatmessages.php"), HasSubstr("chat /newchatmessages.php w"));
  EXPECT_THAT(get(port(), "/tarnwick-test"), HasSubstr("Tarnwick is alive."));
  slowRelease.set(true);
  slow.join();
  EXPECT_THAT(slowAnswer, HasSubstr("page /slow.php s"));
}

// Connections waiting for their answer keep their places at the cap of
// open connections, so the next one gets the busy reply; one whose browser
// has gone no longer counts.
TEST_F(ProxyServerConcurrency, AwaitedAnswersKeepTheirPlacesUnlessTheBrowserHasGone) {
  maxConnections = 2;
  startWithSlowPage();
  const std::string request = "GET /slow.php HTTP/1.1\r\nHost: localhost\r\n\r\n";
  Socket page = openTCPConnection("127.0.0.1", port(), 30s);
  ASSERT_EQ(::send(page.fd(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  slowEntered.get();
  std::string chatAnswer;
  std::thread chat([&] {
    try {
      chatAnswer = get(port(), "/submitnewchat.php");
    } catch (const std::exception& e) {
      chatAnswer = e.what();
    }
  });
  chatEntered.get();
  EXPECT_EQ(get(port(), "/tarnwick-test"),
            "HTTP/1.1 503 \r\n" + kTextHead + "Error: Tarnwick has too many open connections. Try again in a moment.");
  page.reset();  // the browser gives up on the page
  EXPECT_TRUE(testing::eventually([&] { return get(port(), "/tarnwick-test").find("alive") != std::string::npos; }));
  slowRelease.set(true);
  chatRelease.set(true);
  chat.join();
  EXPECT_THAT(chatAnswer, HasSubstr("chat /submitnewchat.php w"));
}

// A stop ends accepting at once; a page in dispatch meanwhile is still
// answered.
TEST_F(ProxyServerConcurrency, StopWhileAPageIsInDispatchEndsAcceptingAndThePageIsAnswered) {
  startWithSlowPage();
  std::string slowAnswer;
  std::thread slow([&] { slowAnswer = get(port(), "/slow.php"); });
  slowEntered.get();
  server->stopper()();
  loop.join();
  EXPECT_THAT(console.lines(), Contains("Shutting down."));
  slowRelease.set(true);
  slow.join();
  EXPECT_THAT(slowAnswer, HasSubstr("page /slow.php s"));
}

// An orderly stop waits for the page-load rows of the pages it has
// answered, which the status reloads after them queue once the replies are
// written; a row still pending when the stop's time is up is counted as
// lost.
TEST_F(ProxyServerConcurrency, TheStopWaitsForPageLoadRowsAndCountsThoseLost) {
  settings.set("TARNWICK_NETWORK_TIMEOUT", "1");
  Slot<bool> stopping;
  Slot<bool> released;
  std::atomic<bool> rowQueued{false};
  start(RequestHandler([&](const Uri& uri, const std::optional<Params>&, const RefType& ref) {
    auto row = std::make_shared<ActivityCount::Token>(ref.globalStuff->pageLogsPending.enter(ref.globalStuff));
    fork_logged(console, "test:row", [&, row] {
      stopping.get();
      rowQueued.store(true);
    });
    return describe("page", uri, ref);
  }));
  EXPECT_THAT(get(port(), "/main.php"), HasSubstr("page /main.php"));
  server->stopper()();
  loop.join();
  stopping.set(true);
  server.reset();
  EXPECT_TRUE(rowQueued.load());
  EXPECT_THAT(console.lines(), Not(Contains(HasSubstr("page-load rows were lost"))));

  launched = Slot<std::string>();
  start(RequestHandler([&](const Uri& uri, const std::optional<Params>&, const RefType& ref) {
    auto row = std::make_shared<ActivityCount::Token>(ref.globalStuff->pageLogsPending.enter(ref.globalStuff));
    fork_logged(console, "test:lost", [released, row]() mutable {
      released.get();
      row.reset();
    });
    return describe("page", uri, ref);
  }));
  EXPECT_THAT(get(port(), "/stuck.php"), HasSubstr("page /stuck.php"));
  server->stopper()();
  loop.join();
  server.reset();
  released.set(true);
  EXPECT_THAT(console.lines(),
              Contains("WARNING: 1 page-load rows were lost: their pages were still being logged when the stop had "
                       "waited 1 seconds (TARNWICK_NETWORK_TIMEOUT)"));
}

// The threads that served many connections at once go back to waiting
// once the pages are answered.
TEST_F(ProxyServerConcurrency, ServingThreadsGoIdleOnceThePagesAreAnswered) {
  start(RequestHandler([](const Uri& uri, const std::optional<Params>&, const RefType& ref) {
    return describe("page", uri, ref);
  }));
  EXPECT_THAT(get(port(), "/main.php"), HasSubstr("page /main.php"));
  const long before = testing::busyThreads();
  std::vector<std::thread> clients;
  std::atomic<int> served{0};
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (get(port(), "/main.php").find("page /main.php") != std::string::npos) served.fetch_add(1);
        if (get(port(), "/newchatmessages.php").find("chat") != std::string::npos) served.fetch_add(1);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(served.load(), 16 * 5 * 2);
  EXPECT_TRUE(testing::eventually([&] { return testing::busyThreads() <= before; }))
      << testing::busyThreads() << " busy threads, " << before << " before";
}

TEST(ServerRules, LaunchBrowserSettingTable) {
  struct Case {
    std::optional<std::string> value;
    bool launch;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"1", true}, Case{"", true}, Case{"00", true},
                        Case{"0 ", true}, Case{"0", false}}) {
    MapSettings settings;
    if (c.value) settings.set("TARNWICK_LAUNCH_BROWSER", *c.value);
    EXPECT_EQ(shouldLaunchBrowser(settings), c.launch) << c.value.value_or("unset");
  }
}

TEST(ServerRules, SilentConnectionDoesNotHoldUpTheNotReadyReply) {
  CapturingConsole console;
  int silent[2];
  int talking[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, silent), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, talking), 0);
  const Socket silentClient(silent[1]);
  // With an hour's time limit, a reply written on the accepting thread
  // would keep this test waiting on the silent connection.
  const HandOnLimits limits{std::chrono::hours(1), std::chrono::hours(1)};
  const auto connections = std::make_shared<OpenConnections>(kMaxBrowserConnections, kMaxHeldBodyBytes);
  handOnConnection(Socket(silent[0]), false, nullptr, limits, connections, console);
  handOnConnection(Socket(talking[0]), false, nullptr, limits, connections, console);
  TcpConn client(Socket(talking[1]), 30s, "server");
  client.connWriteBlock("GET /main.php HTTP/1.1\r\nHost: localhost\r\n\r\n");
  client.connFlush();
  EXPECT_EQ(client.connGetContents(), "HTTP/1.1 503 \r\n" + kTextHead +
                                          "Error: Tarnwick is still loading data files. Try again in a minute.");
}

}  // namespace
}  // namespace tarnwick
