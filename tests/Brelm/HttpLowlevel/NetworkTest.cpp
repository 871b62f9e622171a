// The engine over real sockets against the fake game server on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "Brelm/HttpLowlevel.h"
#include "Brelm/HttpLowlevel/LoopbackListener.h"
#include "Util/UtilTypes.h"
#include "fakes/FakeServer.h"

namespace tarnwick {
namespace {

using testing::CertFiles;
using testing::FakeServer;
using testing::listenOnLoopback;
using testing::TestPki;

// A "/__raw" target that makes the fake send exactly these bytes.
std::string rawTarget(const std::string& answer) {
  // Upper-case digits, so a carriage return (13) becomes "%0D": 13 >> 4 is 0 and 13 & 15 is 13,
  // the letter D.
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "/__raw?";
  // Every byte is escaped, letters too, so spaces, line ends and percent signs of the answer
  // cannot break the request line that carries them. The loop variable is unsigned because a
  // negative char would index before the table. An empty answer leaves the bare "/__raw?".
  for (unsigned char c : answer) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Options with a one-second limit, built through the same settings that a user would set. Without
// a caFile the key SSL_CERT_FILE stays unset, so certificates from the test root are not accepted.
NetworkOptions shortLimit(std::optional<std::string> caFile = std::nullopt) {
  MapSettings settings{{{"TARNWICK_NETWORK_TIMEOUT", "1"}}};
  if (caFile) settings.set("SSL_CERT_FILE", *caFile);
  return networkOptionsFromSettings(settings);
}

// One exchange on a fresh connection to the fake, whatever host the request's URI names. A
// StreamError becomes an exception that carries its printed text, so a caller can use the Response
// directly; console output is dropped.
Response plainExchange(const FakeServer& fake, const Request& request, const NetworkOptions& options) {
  TcpConn conn(openTCPConnection("127.0.0.1", fake.port(), options.timeout), options.timeout, "fake");
  CapturingConsole console;
  ExchangeResult result = sendHTTP(conn, request, HttpVariant::PlainRules, console);
  if (auto* error = std::get_if<StreamError>(&result)) throw std::runtime_error(printStreamError(*error));
  return std::get<Response>(result);
}

// Blocks written together leave in one flush, gathered where they lie:
// whole and in order, also when the peer takes them in many small pieces
// (sends that go only part of the way, ending inside a block).
TEST(TcpConnConcurrency, GatheredBlocksArriveWholeAndInOrder) {
  // A connected pair needs no port and no listener: ends[0] goes to the writer, ends[1] to the
  // reader.
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const Socket reader(ends[1]);
  // The second block is a little over 3 MiB, more than a socket buffer usually takes at once, so
  // the flush has to continue after partial sends. The empty block checks that a piece of length
  // zero neither stops the gathering nor shifts what follows.
  const std::string blocks[] = {"HTTP/1.1 200 \r\n\r\n", std::string(3 << 20, 'b') + "end of body", "", "tail"};
  // The writer needs its own thread: a flush of this size waits until somebody reads, and on one
  // thread nobody would. The socket moves into a connection local to the thread, so the stream
  // ends when the thread returns, and that ends the read loop below.
  std::thread writer([&, socket = Socket(ends[0])]() mutable {
    TcpConn conn(std::move(socket), std::chrono::seconds(30), "reader");
    for (const std::string& block : blocks) conn.connWriteBlock(block);
    conn.connFlush();
  });
  // Reads of at most 1000 bytes keep the writer's buffer draining in small steps. The loop stops
  // at 0, the end of the stream, and also at a failed read, which then shows as missing bytes.
  std::string received;
  char piece[1000];
  for (ssize_t got; (got = ::recv(reader.fd(), piece, sizeof piece, 0)) > 0;)
    received.append(piece, static_cast<size_t>(got));
  // Must come before blocks goes out of scope, since the thread refers to it, and a std::thread
  // destroyed while joinable ends the process.
  writer.join();
  // Compared inside EXPECT_TRUE so that a failure prints the size received instead of megabytes of
  // text.
  EXPECT_TRUE(received == blocks[0] + blocks[1] + blocks[2] + blocks[3]) << received.size() << " bytes";
}

// The size line of an HTTP chunk is plain hexadecimal without a prefix: 255 gives "ff". A 64-bit
// size needs at most 16 digits, so the buffer has room.
std::string hexText(size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// A send may take just part of the bytes, so the rest is offered again until nothing is left.
// MSG_NOSIGNAL turns a closed peer into an error return instead of a signal that would kill the
// test program. On an error it returns quietly, and the reader's body check shows the loss.
void sendWhole(const Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

// Bodies of several megabytes, as a peer sends them in pieces of any size,
// are read whole and in order whatever frames them: a length, chunks, or
// the end of the stream.
TEST(TcpConnConcurrency, LargeBodiesArriveWholeByLengthChunksAndClose) {
  // The pattern repeats every 251 bytes, a length that does not line up with power-of-two buffers,
  // so a lost, doubled or swapped piece usually puts the bytes after it out of step.
  std::string body(5 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  std::string chunked;
  // Chunk sizes grow as 1, 4, 13, 40 and so on, so both tiny chunks and chunks larger than a read
  // buffer occur in one body.
  for (size_t at = 0, size = 1; at < body.size(); at += size, size = size * 3 + 1) {
    // Cuts the last chunk to what is left. Its size line then matches its data, and at lands
    // exactly on body.size(), which ends the loop.
    size = std::min(size, body.size() - at);
    chunked += hexText(size) + "\r\n" + body.substr(at, size) + "\r\n";
  }
  struct Case {
    std::string name;
    std::string answer;
  };
  const Case cases[] = {
      {"a length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
      {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n"},
      {"the end of the stream", "HTTP/1.1 200 OK\r\n\r\n" + body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // The peer's end stays open (the request on it unread) until the
    // reader is done: its output ends with a shutdown, not with a reset.
    const Socket peerEnd(ends[1]);
    // The answer is too large to be sent before reading starts, so the peer sends from a second
    // thread while sendHTTP reads here.
    std::thread peer([&c, &peerEnd] {
      // Uneven sends, so that pieces end anywhere in the head and the body.
      for (size_t at = 0, size = 1000; at < c.answer.size(); at += size, size = size * 2 + 333)
        sendWhole(peerEnd, std::string_view(c.answer).substr(at, size));
      ::shutdown(peerEnd.fd(), SHUT_WR);
    });
    TcpConn conn(Socket(ends[0]), std::chrono::seconds(30), "peer");
    CapturingConsole console;
    ExchangeResult result = sendHTTP(conn, makeRequest("UA", std::nullopt, parse_uri_or_fail("http://h/"),
                                                       std::nullopt).request, HttpVariant::PlainRules, console);
    // Joined before the assertion: a failing ASSERT returns from the test at once, and the thread
    // must not be joinable by then.
    peer.join();
    // The message after << is evaluated just on failure, so std::get<StreamError> does not throw
    // when a Response is held.
    ASSERT_TRUE(std::holds_alternative<Response>(result)) << printStreamError(std::get<StreamError>(result));
    EXPECT_TRUE(std::get<Response>(result).body == body) << std::get<Response>(result).body.size() << " bytes";
  }
}

TEST(PlainExchange, ServerReceivesTheExactRequestBytes) {
  FakeServer fake;
  // As through an outbound proxy: the request line carries the absolute URI
  // of another host, and Host names that host.
  const RequestPair pair =
      makeRequest("tarnwick/test", "PHPSESSID=s1", parse_uri_or_fail("http://game.example/__echo?a=1"), "x=%26&y=");
  const Response response = plainExchange(fake, pair.request, shortLimit());
  // The form body goes out as given, already encoded: "x=%26&y=" is 8 bytes, hence the
  // Content-Length. The echoed body and the fake's own record are both compared with this text.
  const std::string expected =
      "POST http://game.example/__echo?a=1 HTTP/1.1\r\nConnection: close\r\nCookie: PHPSESSID=s1\r\n"
      "User-Agent: tarnwick/test\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 8\r\n"
      "Host: game.example\r\n\r\nx=%26&y=";
  EXPECT_EQ(response.code, 200);
  EXPECT_EQ(response.body, expected);
  EXPECT_EQ(fake.requests(), std::vector<std::string>{expected});
}

TEST(PlainExchange, BodiesByLengthChunksAndClose) {
  FakeServer fake;
  struct Case {
    std::string answer;
    std::string body;
  };
  // The chunked case has an extension (";e=1") and a trailer ("T: 1"); neither may show in the
  // body, which is 3 + 2 = 5 bytes. The last case has no framing header, so its body runs to the
  // close, and a 404 is read like any other answer.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfour", "four"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;e=1\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n", "abcde"},
      {"HTTP/1.1 404 Not Found\r\n\r\nuntil the close", "until the close"},
  };
  for (const Case& c : cases) {
    const Uri uri = parse_uri_or_fail(fake.baseUrl() + rawTarget(c.answer));
    EXPECT_EQ(plainExchange(fake, makeRequest("UA", std::nullopt, uri, std::nullopt).request, shortLimit()).body,
              c.body);
  }
  const Uri slow = parse_uri_or_fail(fake.baseUrl() + "/__slow");
  EXPECT_EQ(plainExchange(fake, makeRequest("UA", std::nullopt, slow, std::nullopt).request, shortLimit()).body,
            "0123456789");
}

// Runs the action and requires a TarnwickException of kind Network whose display() contains the
// given part. An exception of another type passes through and is reported by the test framework.
void expectNetworkError(const std::function<void()>& action, const std::string& part) {
  try {
    action();
    ADD_FAILURE() << "no failure; expected one containing " << part;
  } catch (const TarnwickException& e) {
    EXPECT_EQ(e.kind(), TarnwickException::Kind::Network) << e.what();
    EXPECT_NE(e.display().find(part), std::string::npos) << e.what();
  }
}

TEST(TimeLimit, SilentServerIsANetworkError) {
  TestPki pki;
  FakeServer plain;
  FakeServer tls(pki.good());
  const NetworkOptions options = shortLimit(pki.caFile());
  const Request request = makeRequest("UA", std::nullopt, parse_uri_or_fail("http://h/__silent"), std::nullopt).request;
  CapturingConsole console;
  // The peer label given to TcpConn, quotes included, is what the error text names, so the
  // expected message depends on that argument.
  expectNetworkError(
      [&] {
        TcpConn conn(openTCPConnection("127.0.0.1", plain.port(), options.timeout), options.timeout, "\"127.0.0.1\"");
        sendHTTP(conn, request, HttpVariant::PlainRules, console);
      },
      "no answer from \"127.0.0.1\" within 1 seconds");
  expectNetworkError(
      [&] {
        auto conn = openSslConn("127.0.0.1", tls.port(), options);
        sendHTTP(*conn, request, HttpVariant::TlsRules, console);
      },
      "within 1 seconds");
}

TEST(EndOfStream, PeerClosingEarlyIsErrorClosed) {
  TestPki pki;
  FakeServer plain;
  FakeServer tls(pki.good());
  const NetworkOptions options = shortLimit(pki.caFile());
  // Ten bytes are promised and three are sent. Together with the empty answer this covers a close
  // before the head and a close inside the body; both have to give the same error.
  const std::string truncated = rawTarget("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  CapturingConsole console;
  for (const std::string& target : {rawTarget(""), truncated}) {
    SCOPED_TRACE(target);
    const Request request =
        makeRequest("UA", std::nullopt, parse_uri_or_fail("http://h" + target), std::nullopt).request;
    TcpConn conn(openTCPConnection("127.0.0.1", plain.port(), options.timeout), options.timeout, "fake");
    // If a Response came back instead, std::get<StreamError> would throw and fail the test.
    EXPECT_EQ(std::get<StreamError>(sendHTTP(conn, request, HttpVariant::PlainRules, console)), StreamError::closed());
    auto secure = openSslConn("127.0.0.1", tls.port(), options);
    EXPECT_EQ(std::get<StreamError>(sendHTTP(*secure, request, HttpVariant::TlsRules, console)), StreamError::closed());
  }
}

TEST(Connect, RefusedPortIsANetworkError) {
  // Declared outside the block because the fake is destroyed at its closing brace, and the number
  // is needed after that.
  int port;
  {
    FakeServer fake;  // a port that was free a moment ago and is closed now
    port = fake.port();
  }
  expectNetworkError([&] { openTCPConnection("127.0.0.1", port, std::chrono::seconds(1)); },
                     "openTCPConnection: connect to \"127.0.0.1\" port " + std::to_string(port));
}

TEST(Tls, VerifiedChainCarriesTheExchange) {
  TestPki pki;
  FakeServer fake(pki.good());
  CapturingConsole console;
  // The certificate has to match both an IP address and a DNS name, so the same exchange runs
  // under each.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto conn = openSslConn(host, fake.port(), shortLimit(pki.caFile()));
    const Uri uri = parse_uri_or_fail("https://" + host + "/__echo");
    const Request request = makeRequest("UA", std::nullopt, uri, std::nullopt).request;
    const ExchangeResult result = sendHTTP(*conn, request, HttpVariant::TlsRules, console);
    ASSERT_TRUE(std::holds_alternative<Response>(result)) << printStreamError(std::get<StreamError>(result));
    // A GET without a body consists of its head alone, so the echo equals requestHead(request).
    EXPECT_EQ(std::get<Response>(result).body, requestHead(request)) << host;
  }
  // A TLS answer must carry its length.
  auto conn = openSslConn("127.0.0.1", fake.port(), shortLimit(pki.caFile()));
  const Uri noLength = parse_uri_or_fail(fake.baseUrl() + rawTarget("HTTP/1.1 200 OK\r\n\r\nbody"));
  // The plain rules read such a body to the close; under the TLS rules the same answer prints a
  // warning and then raises an internal error.
  try {
    sendHTTP(*conn, makeRequest("UA", std::nullopt, noLength, std::nullopt).request, HttpVariant::TlsRules, console);
    ADD_FAILURE() << "read a TLS body to the end of the stream";
  } catch (const TarnwickException& e) {
    EXPECT_EQ(e.display(), "Internal error: SslConn:connGetContents should not be called");
  }
  // The whole console output of the test, so the two earlier exchanges printed nothing.
  EXPECT_EQ(console.lines(), std::vector<std::string>{"WARNING! No content-length header!"});
}

TEST(Tls, ResetDuringTheHandshakeIsANetworkError) {
  // A listener of our own that answers the connection with a reset.
  Socket listener;
  int port = 0;
  // A fatal failure inside a helper leaves just the helper; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(listenOnLoopback(1, listener, port));
  // The kernel completes the connect from the listener's queue, so connecting first and accepting
  // afterwards works on one thread.
  Socket client = openTCPConnection("127.0.0.1", port, std::chrono::seconds(1));
  Socket accepted(accept(listener.fd(), nullptr, nullptr));
  ASSERT_TRUE(accepted.valid());
  // Lingering switched on with a time of zero makes the close send a reset and drop the
  // connection, where a normal close would end the stream in order.
  const linger abort{1, 0};
  ASSERT_EQ(setsockopt(accepted.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  accepted.reset();
  // The handshake runs in the constructor on a socket that was already connected, so the failure
  // belongs to the TLS step and not to the connect.
  expectNetworkError([&] { SslConn conn(std::move(client), "localhost", shortLimit()); }, "TLS handshake with");
}

TEST(Tls, WrongNameAndUntrustedChainFail) {
  TestPki pki;
  FakeServer wrongName(pki.wrongName());
  FakeServer untrusted(pki.untrusted());
  const NetworkOptions options = shortLimit(pki.caFile());
  // A name that does not match and a chain without a known root are reported with the same OpenSSL
  // text, so the cases differ in the server used, not in the message.
  expectNetworkError([&] { openSslConn("127.0.0.1", wrongName.port(), options); }, "certificate verify failed");
  expectNetworkError([&] { openSslConn("localhost", wrongName.port(), options); }, "certificate verify failed");
  expectNetworkError([&] { openSslConn("127.0.0.1", untrusted.port(), options); }, "certificate verify failed");
  // Without the test root only the system's roots count.
  expectNetworkError([&] { openSslConn("127.0.0.1", untrusted.port(), shortLimit()); }, "certificate verify failed");
}

}  // namespace
}  // namespace tarnwick
