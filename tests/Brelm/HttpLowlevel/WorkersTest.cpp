// Request workers and direct requests over real sockets against the fake
// game server on 127.0.0.1: request bytes, transports, the outbound proxy
// (plain and CONNECT) and failures.
#include <gtest/gtest.h>

#include "Brelm/HttpLowlevel.h"
#include "Brelm/HttpLowlevel/LoopbackListener.h"
#include "Util/Eventually.h"
#include "Util/UtilTypes.h"
#include "fakes/FakeServer.h"

namespace tarnwick {
namespace {

using testing::FakeServer;
using testing::listenOnLoopback;
using testing::TestPki;

// A worker that is stopped (its queue closed) at the end of the test.
struct Worker {
  explicit Worker(Console& console) : channel(startSlowConnChan(console)) {}
  // The tests declare the console before the Worker, so the queue is closed before that console is
  // destroyed.
  ~Worker() { channel->close(); }
  std::shared_ptr<RequestChannel> channel;
};

// Gives the text of whatever the action throws. Without an exception it returns "no failure",
// which matches none of the expected texts, so a missing error shows up as an ordinary mismatch.
std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

// Passing no parameters makes a GET; an empty parameter list would make a POST with an empty body.
RequestPair get(const std::string& uri, std::optional<std::string> cookie = std::nullopt) {
  return makeFormRequest("UA", std::move(cookie), parse_uri_or_fail(uri), std::nullopt);
}

TEST(RequestBytes, GoldenRequestsOnTheWire) {
  FakeServer fake;
  MapSettings settings{{{"TARNWICK_NETWORK_TIMEOUT", "5"}}};
  CapturingConsole console;
  const std::string base = fake.baseUrl();
  const std::string host = "127.0.0.1:" + std::to_string(fake.port());
  struct Case {
    std::optional<Params> params;
    std::string expected;
  };
  // In the second case a space becomes "+", "/" and "?" stay as they are, and "+", "&", "=", "%"
  // and the byte E9 are escaped. The name "a" occurs twice and both entries keep their place. The
  // encoded body is 33 bytes long. The third case shows that an empty list still sends the form
  // headers, with length 0.
  const Case cases[] = {
      {std::nullopt, "GET " + base +
                         "/__echo?q=1 HTTP/1.1\r\nConnection: close\r\nCookie: PHPSESSID=s1\r\n"
                         "User-Agent: UA\r\nHost: " +
                         host + "\r\n\r\n"},
      {Params{{"a", "1 2"}, {"b", "x&y"}, {"c", "/?+\xE9"}, {"a", "=%"}},
       "POST " + base +
           "/__echo?q=1 HTTP/1.1\r\nConnection: close\r\nCookie: PHPSESSID=s1\r\nUser-Agent: UA\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 33\r\nHost: " +
           host + "\r\n\r\na=1+2&b=x%26y&c=/?%2B%E9&a=%3D%25"},
      {Params{}, "POST " + base +
                     "/__echo?q=1 HTTP/1.1\r\nConnection: close\r\nCookie: PHPSESSID=s1\r\n"
                     "User-Agent: UA\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n"
                     "Host: " +
                     host + "\r\n\r\n"},
  };
  // One fake serves all the cases, so its newest record is the one to compare. The text is checked
  // twice, as the echoed body and as the bytes the fake took in.
  for (const Case& c : cases) {
    const RequestPair pair = makeFormRequest("UA", "PHPSESSID=s1", parse_uri_or_fail(base + "/__echo?q=1"), c.params);
    const Answer answer = doHTTPreq(pair, console, settings);
    EXPECT_EQ(answer.code, 200);
    EXPECT_EQ(answer.body, c.expected);
    EXPECT_EQ(answer.uri, pair.uri);
    EXPECT_EQ(fake.requests().back(), c.expected);
  }
}

TEST(OutboundProxy, SettingIsReadAsHostAndPort) {
  struct Case {
    std::string value;
    std::optional<HostPort> expected;  // nothing: unreadable
  };
  // A missing port means 80, and a user part before the "@" is left out of the result. A colon
  // without digits, a space in the host, a port above 65535 and text after the digits each make
  // the setting unreadable instead of falling back to 80.
  const Case cases[] = {
      {"proxyhost:3128", HostPort{"proxyhost", 3128}},
      {"proxyhost", HostPort{"proxyhost", 80}},
      {"user:pw@proxyhost:8080", HostPort{"proxyhost", 8080}},
      {"proxyhost:", std::nullopt},
      {"proxy host:3128", std::nullopt},
      {"proxyhost:99999", std::nullopt},
      {"proxyhost:80x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    MapSettings settings({{"TARNWICK_USE_PROXY_SERVER", c.value}});
    if (c.expected) {
      EXPECT_EQ(outboundProxy(settings), c.expected);
    } else {
      EXPECT_THROW(outboundProxy(settings), TarnwickException);
    }
  }
  // An absent setting means no proxy and is not an error.
  EXPECT_EQ(outboundProxy(MapSettings()), std::nullopt);
  // A proxy password never shows in the failure.
  for (const char* value : {"user:secret@proxy host:3128", "user:secret@proxyhost:99999"}) {
    // The two values fail for different reasons, the host in one and the port in the other, and
    // both messages have to leave the user part out.
    try {
      outboundProxy(MapSettings({{"TARNWICK_USE_PROXY_SERVER", value}}));
      ADD_FAILURE() << value;
    } catch (const TarnwickException& e) {
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
}

TEST(Transport, PeersByUriHostAndProxy) {
  const std::optional<HostPort> proxy = HostPort{"proxyhost", 3128};
  struct Case {
    std::string uri;
    HostPort plain;  // without the proxy
    HostPort tls;
  };
  // A port in the URI counts for the plain peer under either scheme, and without one the plain
  // peer uses 80 even for "https:". The TLS peer keeps a named port just for an "https:" URI: 8443
  // stays, while 8080 from an "http:" URI gives way to 443.
  const Case cases[] = {
      {"http://game.example/p", {"game.example", 80}, {"game.example", 443}},
      {"http://game.example:8080/p", {"game.example", 8080}, {"game.example", 443}},  // TLS forced: 443
      {"https://game.example/p", {"game.example", 80}, {"game.example", 443}},
      {"https://u:pw@game.example:8443/p", {"game.example", 8443}, {"game.example", 8443}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const Request request = get(c.uri).request;
    EXPECT_EQ(plainPeer(request, std::nullopt), c.plain);
    // With a proxy the plain peer is the proxy, whatever the URI says.
    EXPECT_EQ(plainPeer(request, proxy), proxy);
    EXPECT_EQ(tlsPeer(request), c.tls);
  }
  // The Host header, when present, names the server.
  Request moved = get("http://game.example/p").request;
  // Host is the last header of a request made by makeFormRequest, so back() reaches it. The URI
  // still says game.example, yet the peer becomes other.example on port 81.
  moved.headers.back().second = "other.example:81";
  EXPECT_EQ(plainPeer(moved, std::nullopt), (HostPort{"other.example", 81}));
}

TEST(OutboundProxy, PlainRequestsGoWithTheirAbsoluteUri) {
  // The fake plays the proxy and answers the request itself, so game.example does not have to
  // exist.
  FakeServer proxy;
  MapSettings settings(
      {{"TARNWICK_NETWORK_TIMEOUT", "5"}, {"TARNWICK_USE_PROXY_SERVER", "127.0.0.1:" + std::to_string(proxy.port())}});
  CapturingConsole console;
  Worker worker(console);
  const std::string expected =
      "GET http://game.example/__echo HTTP/1.1\r\nConnection: close\r\nUser-Agent: UA\r\nHost: game.example\r\n\r\n";
  // The direct call and the worker have to put the same bytes on the wire, with the absolute URI
  // in the request line.
  EXPECT_EQ(doHTTPreq(get("http://game.example/__echo"), console, settings).body, expected);
  EXPECT_EQ(queueExchange(*worker.channel, get("http://game.example/__echo"), console, settings).get().body, expected);
  EXPECT_EQ(proxy.requests(), (std::vector<std::string>{expected, expected}));
}

TEST(OutboundProxy, HttpsGoesThroughAConnectTunnel) {
  TestPki pki;
  // Two fakes separate the two layers: the proxy records the CONNECT, and the game server records
  // what came through the tunnel.
  FakeServer proxy;
  FakeServer game(pki.good());
  MapSettings settings({{"TARNWICK_NETWORK_TIMEOUT", "5"},
                        {"SSL_CERT_FILE", pki.caFile()},
                        {"TARNWICK_USE_PROXY_SERVER", "127.0.0.1:" + std::to_string(proxy.port())}});
  CapturingConsole console;
  Worker worker(console);
  // The certificate is checked against this host name, although the TCP connection itself goes to
  // the proxy's address.
  const std::string authority = "localhost:" + std::to_string(game.port());
  const std::string uri = "https://" + authority + "/__echo";
  // Over TLS the request goes without a Connection header.
  const std::string expected = "GET " + uri + " HTTP/1.1\r\nUser-Agent: UA\r\nHost: " + authority + "\r\n\r\n";
  EXPECT_EQ(doHTTPreq(get(uri), console, settings).body, expected);
  EXPECT_EQ(queueExchange(*worker.channel, get(uri), console, settings).get().body, expected);
  const std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  // Each exchange opens a tunnel of its own, so two requests give two CONNECT lines.
  EXPECT_EQ(proxy.requests(), (std::vector<std::string>{connect, connect}));
  EXPECT_EQ(game.requests(), (std::vector<std::string>{expected, expected}));
  // A tunnel the proxy refuses fails the request, and nothing is sent on.
  const std::string refused = failureOf([&] { doHTTPreq(get("https://game.example/__echo"), console, settings); });
  EXPECT_NE(refused.find("refused the tunnel to \"game.example:443\": 403"), std::string::npos) << refused;
  // Still the two requests from before, so the refused one did not reach the game server.
  EXPECT_EQ(game.requests().size(), 2u);
  // doHTTPSreq takes the tunnel too.
  EXPECT_EQ(doHTTPSreq(get(uri), console, settings).body, expected);
  EXPECT_EQ(proxy.requests().back(), connect);
  EXPECT_EQ(game.requests().size(), 3u);
}

TEST(Transport, TlsPortsAndVerification) {
  TestPki pki;
  FakeServer game(pki.good());
  // The test root is trusted through the settings, and the second half of the test takes it away
  // again.
  MapSettings settings({{"TARNWICK_NETWORK_TIMEOUT", "5"}, {"SSL_CERT_FILE", pki.caFile()}});
  CapturingConsole console;
  Worker worker(console);
  // The worker speaks TLS to an "https:" URI, on the port it names.
  const std::string uri = "https://127.0.0.1:" + std::to_string(game.port()) + "/__echo";
  // The reply is awaited here, so the exchange is over before the settings change below.
  EXPECT_EQ(queueExchange(*worker.channel, get(uri), console, settings).get().code, 200);
  // A chain the client does not trust fails the exchange.
  settings.unset("SSL_CERT_FILE");
  EXPECT_NE(failureOf([&] {
              queueExchange(*worker.channel, get(uri), console, settings).get();
            }).find("certificate verify failed"),
            std::string::npos);
}

TEST(Worker, EveryFailureGoesToItsSlotAndTheWorkerGoesOn) {
  FakeServer fake;
  // The fake's destructor at the end of the block closes the port, which makes the first exchange
  // below a refused connection.
  int closedPort;
  {
    FakeServer gone;
    closedPort = gone.port();
  }
  MapSettings settings{{{"TARNWICK_NETWORK_TIMEOUT", "1"}}};
  CapturingConsole console;
  Worker worker(console);
  const std::string base = fake.baseUrl();
  // All four exchanges are queued before a reply is read, so a failure that stopped the worker
  // would leave the later slots without their results.
  std::vector<Slot<Answer>> replies;
  for (const std::string& uri :
       {"http://127.0.0.1:" + std::to_string(closedPort) + "/", base + "/__raw?", base + "/__silent", base + "/__echo"})
    replies.push_back(queueExchange(*worker.channel, get(uri), console, settings));
  // The four outcomes are a refused connect, a close without an answer, a silent server and a
  // normal reply. The last shows that the worker survived the three failures before it.
  EXPECT_NE(failureOf([&] { replies[0].get(); }).find("openTCPConnection: connect to"), std::string::npos);
  EXPECT_EQ(failureOf([&] { replies[1].get(); }), "Network error: davuZADA error: [ErrorClosed]");
  EXPECT_NE(failureOf([&] { replies[2].get(); }).find("within 1 seconds"), std::string::npos);
  EXPECT_EQ(replies[3].get().code, 200);
  // Served one after the other, in queue order.
  const std::vector<std::string> received = fake.requests();
  // Four were queued but three arrived: the refused connection reached no server. The silent
  // request is received[1].
  ASSERT_EQ(received.size(), 3u);
  EXPECT_NE(received[0].find("/__raw"), std::string::npos);
  EXPECT_NE(received[2].find("/__echo"), std::string::npos);
  // The worker hands its failures to the slots and prints nothing, unlike the direct calls, which
  // print a stream error before raising it.
  EXPECT_TRUE(console.lines().empty());
}

TEST(ExchangeDeadline, TricklingServerIsANetworkError) {
  // Each byte comes well inside the one-second limit of a single read; the
  // exchange as a whole may take two seconds.
  TestPki pki;
  FakeServer plain;
  FakeServer secure(pki.good());
  FakeServer proxy;
  // The limit for a single operation is below the limit for the exchange, so a server that keeps
  // sending can be stopped by the second one alone.
  MapSettings settings({{"TARNWICK_NETWORK_TIMEOUT", "1"},
                        {"TARNWICK_EXCHANGE_TIMEOUT", "2"},
                        {"SSL_CERT_FILE", pki.caFile()}});
  CapturingConsole console;
  Worker worker(console);
  const std::string secureBase = "https://localhost:" + std::to_string(secure.port());
  const std::string ending = " did not end within 2 seconds (TARNWICK_EXCHANGE_TIMEOUT)";
  struct Case {
    std::string name;
    std::function<void()> run;
    std::string failure;
  };
  // The cases take different paths to the same deadline: a plain body, chunk framing over TLS on
  // the worker's thread, and TLS inside a tunnel. The plain message names the port, the TLS ones
  // just the host.
  const Case cases[] = {
      {"body bytes, plain, direct",
       [&] { doHTTPreq(get(plain.baseUrl() + "/__trickle?for=30"), console, settings); },
       "Network error: receive: the exchange with \"127.0.0.1\" port " + std::to_string(plain.port()) + ending},
      {"chunk extension, TLS, worker",
       [&] {
         queueExchange(*worker.channel, get(secureBase + "/__trickle?chunked=1&for=30"), console, settings).get();
       },
       "Network error: TLS receive: the exchange with \"localhost\"" + ending},
      {"body bytes, TLS login request through the proxy's tunnel",
       [&] {
         // Changes the settings shared by the cases, and the proxy stays set afterwards. This case
         // therefore has to come last, or the ones after it would go through the proxy.
         settings.set("TARNWICK_USE_PROXY_SERVER", "127.0.0.1:" + std::to_string(proxy.port()));
         doHTTPSreq(get(secureBase + "/__trickle?for=30"), console, settings);
       },
       "Network error: TLS receive: the exchange with \"localhost\"" + ending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      ADD_FAILURE() << "no failure";
    } catch (const TarnwickException& e) {
      EXPECT_EQ(e.kind(), TarnwickException::Kind::Network);
      // The whole text is compared, so a failure by the one-second read limit would not pass for
      // the deadline.
      EXPECT_EQ(e.what(), c.failure);
    }
  }
  EXPECT_TRUE(console.lines().empty());
}

// A cancel from another thread ends a trickling exchange at once and skips
// one still queued, and the worker serves the next item.
TEST(ExchangeCancelConcurrency, ACancelledExchangeEndsAtOnceAndTheWorkerGoesOn) {
  TestPki pki;
  FakeServer plain;
  FakeServer secure(pki.good());
  // Limits far beyond the test: only the cancel ends the trickle.
  MapSettings settings({{"TARNWICK_NETWORK_TIMEOUT", "300"},
                        {"TARNWICK_EXCHANGE_TIMEOUT", "300"},
                        {"SSL_CERT_FILE", pki.caFile()}});
  CapturingConsole console;
  Worker worker(console);
  struct Case {
    std::string name;
    // A reference, so that requests() shows the running server's current record. Each case has its
    // own server, and the counts below start from zero.
    const FakeServer& server;
    std::string base;
  };
  const Case cases[] = {
      {"plain", plain, plain.baseUrl()},
      {"TLS", secure, "https://localhost:" + std::to_string(secure.port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cancel = std::make_shared<ExchangeCancel>();
    // The worker serves one exchange at a time, so this one holds back the two queued behind it
    // until it is cancelled.
    const Slot<Answer> trickling =
        queueExchange(*worker.channel, get(c.base + "/__trickle?for=300"), console, settings, cancel);
    const auto unsentCancel = std::make_shared<ExchangeCancel>();
    const Slot<Answer> unsent =
        queueExchange(*worker.channel, get(c.base + "/__echo?unsent"), console, settings, unsentCancel);
    const Slot<Answer> next = queueExchange(*worker.channel, get(c.base + "/__echo"), console, settings);
    // Safe to do without waiting: the trickling exchange ahead is not cancelled yet, so this one
    // cannot have had its turn.
    unsentCancel->cancel();
    // Waits until the server has the request. A cancel before that point could hit an exchange not
    // yet sent, which fails with the other message, "before it was sent".
    ASSERT_TRUE(testing::eventually([&] { return c.server.requests().size() == 1; }));  // the trickle runs
    cancel->cancel();
    EXPECT_EQ(failureOf([&] { trickling.get(); }), "Network error: the request was cancelled");
    EXPECT_EQ(failureOf([&] { unsent.get(); }), "Network error: the request was cancelled before it was sent");
    EXPECT_EQ(next.get().code, 200);
    const std::vector<std::string> received = c.server.requests();
    // The trickle and the last echo arrived, and the skipped exchange left no trace.
    ASSERT_EQ(received.size(), 2u);
    // The space after "/__echo" matters: it tells this request from "/__echo?unsent".
    EXPECT_NE(received[1].find("/__echo HTTP/1.1"), std::string::npos);
  }
  EXPECT_TRUE(console.lines().empty());
}

// An exchange queued in its turn is sent by the thread that waits for its
// reply, in queue order, and no worker thread starts for it.
TEST(WorkerTurn, TheReaderSendsTheExchangeInQueueOrder) {
  FakeServer fake;
  MapSettings settings{{{"TARNWICK_NETWORK_TIMEOUT", "5"}}};
  CapturingConsole console;
  Worker worker(console);
  // Nobody calls get() on this reply. It is filled because the reader of the later one has to run
  // what stands before it in the queue.
  const QueuedExchange unread = queueExchangeTurn(*worker.channel, get(fake.baseUrl() + "/__echo?first"), console,
                                                  settings, std::make_shared<ExchangeCancel>());
  const QueuedExchange read = queueExchangeTurn(*worker.channel, get(fake.baseUrl() + "/__echo?second"), console,
                                                settings, std::make_shared<ExchangeCancel>());
  // Queuing by turn sends nothing yet; the work starts when a reply is waited for.
  EXPECT_TRUE(fake.requests().empty());
  // This call runs both exchanges on the test's own thread, first the unread one and then its own.
  EXPECT_EQ(read.reply.get().code, 200);
  EXPECT_TRUE(unread.reply.isFilled());
  EXPECT_FALSE(worker.channel->workerRunning());
  const std::vector<std::string> received = fake.requests();
  ASSERT_EQ(received.size(), 2u);
  // The space after the query makes the search match the complete target.
  EXPECT_NE(received[0].find("/__echo?first "), std::string::npos);
  EXPECT_NE(received[1].find("/__echo?second "), std::string::npos);
  EXPECT_TRUE(console.lines().empty());
}

// An exchange that its reader runs ends at once at a cancel from another
// thread, and at the reader's own time limit as that reader's cancel would
// end it; the queue then goes on.
TEST(WorkerTurnConcurrency, AnExchangeRunByItsReaderEndsAtACancelOrItsReadersLimit) {
  FakeServer fake;
  // Limits of 300 seconds keep the two time limits out of the way, so an early end comes from the
  // cancel or from the reader.
  MapSettings settings({{"TARNWICK_NETWORK_TIMEOUT", "300"}, {"TARNWICK_EXCHANGE_TIMEOUT", "300"}});
  CapturingConsole console;
  Worker worker(console);
  const std::string trickle = fake.baseUrl() + "/__trickle?every=0.2&for=300";

  const auto cancel = std::make_shared<ExchangeCancel>();
  const QueuedExchange cancelled = queueExchangeTurn(*worker.channel, get(trickle), console, settings, cancel);
  // The cancel needs a second thread, because the test's own thread is busy running the exchange
  // inside get(). It waits for the request to arrive so that the cancel meets an exchange under
  // way.
  std::thread canceller([&] {
    ASSERT_TRUE(testing::eventually([&] { return fake.requests().size() == 1; }));
    cancel->cancel();
  });
  EXPECT_EQ(failureOf([&] { cancelled.reply.get(); }), "Network error: the request was cancelled");
  canceller.join();

  // Queued after a cancelled exchange on the same channel, so it also shows that the cancel left
  // the queue usable.
  const QueuedExchange limited =
      queueExchangeTurn(*worker.channel, get(trickle), console, settings, std::make_shared<ExchangeCancel>());
  // The reader gives up after a second; the exchange ends with it.
  limited.reply.awaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  // When the wait runs out, the exchange is ended like a cancelled one, so the slot already holds
  // this failure and get() has nothing left to wait for.
  EXPECT_EQ(failureOf([&] { limited.reply.get(); }), "Network error: the request was cancelled");

  // A null cancel is accepted and means that the exchange cannot be cancelled from outside.
  const QueuedExchange next =
      queueExchangeTurn(*worker.channel, get(fake.baseUrl() + "/__echo"), console, settings, nullptr);
  EXPECT_EQ(next.reply.get().code, 200);
  // Two trickles and one echo: each of the three exchanges was sent once.
  EXPECT_EQ(fake.requests().size(), 3u);
  EXPECT_TRUE(console.lines().empty());
}

TEST(ExchangeDeadline, ConnectEndsAtTheNearerLimit) {
  // A listener that accepts nothing and whose queue is full: the kernel
  // leaves later connects unanswered.
  Socket listener;
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(listenOnLoopback(0, listener, port));
  // Keeps the filler connections open; closing them could free places in the listener's queue.
  std::vector<Socket> queued;
  try {
    // The second connect may already find the queue full and time out after a second. That is the
    // state the test wants, so the exception is swallowed.
    for (int i = 0; i < 2; ++i) queued.push_back(openTCPConnection("127.0.0.1", port, std::chrono::seconds(1)));
  } catch (const TarnwickException&) {
    // Full already.
  }
  struct Case {
    std::string operation, exchange, failure;
  };
  const std::string peer = "\"127.0.0.1\" port " + std::to_string(port);
  // Both cases end after one second, and the text tells which limit ended them. With 5 for the
  // operation and 1 for the exchange it names the exchange; with the values swapped it reports a
  // timed-out connect.
  const Case cases[] = {
      {"5", "1",
       "Network error: openTCPConnection: connect: the exchange with " + peer +
           " did not end within 1 seconds (TARNWICK_EXCHANGE_TIMEOUT)"},
      {"1", "5", "Network error: openTCPConnection: connect to " + peer + " timed out after 1 seconds"},
  };
  CapturingConsole console;
  for (const Case& c : cases) {
    MapSettings settings({{"TARNWICK_NETWORK_TIMEOUT", c.operation}, {"TARNWICK_EXCHANGE_TIMEOUT", c.exchange}});
    EXPECT_EQ(failureOf([&] { doHTTPreq(get("http://127.0.0.1:" + std::to_string(port) + "/"), console, settings); }),
              c.failure);
  }
}

TEST(Worker, UnreadableProxySettingOpensNoConnection) {
  FakeServer fake;
  // A colon without a port makes the value unreadable, as in the table of proxy settings above.
  MapSettings settings{{{"TARNWICK_USE_PROXY_SERVER", "127.0.0.1:"}}};
  CapturingConsole console;
  Worker worker(console);
  // The worker's failure comes out of get(), while the direct call below throws by itself.
  EXPECT_THROW(queueExchange(*worker.channel, get(fake.baseUrl() + "/"), console, settings).get(), TarnwickException);
  EXPECT_THROW(doHTTPreq(get(fake.baseUrl() + "/"), console, settings), TarnwickException);
  EXPECT_TRUE(console.lines().empty());
  // The URIs point at this fake, so a request sent directly, with the bad setting ignored, would
  // show up here.
  EXPECT_TRUE(fake.requests().empty());
}

TEST(DirectRequest, StreamErrorsArePrintedAndRaised) {
  TestPki pki;
  FakeServer plain;
  FakeServer secure(pki.good());
  MapSettings settings({{"TARNWICK_NETWORK_TIMEOUT", "5"}, {"SSL_CERT_FILE", pki.caFile()}});
  CapturingConsole console;
  // An early close is an internal error that names the calling function; the worker reports the
  // same close as a network error.
  EXPECT_EQ(failureOf([&] { doHTTPreq(get(plain.baseUrl() + "/__raw?"), console, settings); }),
            "Internal error: doHTTPreq[ErrorClosed]");
  // The query decodes to a status line with "abc" in place of the code, followed by
  // "Content-Length: 0" and an empty line. The framing is valid, so the code alone makes the
  // answer unreadable.
  const std::string badCode = "https://localhost:" + std::to_string(secure.port()) +
                              "/__raw?HTTP/1.1%20abc%20OK%0D%0AContent-Length:%200%0D%0A%0D%0A";
  const std::string printed = "ErrorParse \"Invalid response: Response code abc not recognised\"";
  EXPECT_EQ(failureOf([&] { doHTTPSreq(get(badCode), console, settings); }),
            "Internal error: doHTTPSreq[" + printed + "]");
  // Each failure is printed once, in the order of the calls, with the function's name in front and
  // the same error text that the exception carries in brackets.
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"doHTTPreq: ErrorClosed", "doHTTPSreq: " + printed}));
}

}  // namespace
}  // namespace tarnwick
