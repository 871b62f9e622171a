/*
 * Checks the client's side of an HTTP exchange against prepared answers. makeRequest builds a
 * request, sendHTTP writes it and returns a Response or a StreamError, and switchResponse carries
 * on from an answer head that has already been read. Two sets of rules run through the tests: they
 * differ in the Connection header, in what chunked answers add to the headers, in some error texts
 * and in when a warning is printed. Reading uses up a connection's input, so each exchange gets a
 * connection of its own. Limits on heads, bodies and repeated answers are tested with input made
 * in loops or on demand.
 */
#include "Brelm/HttpLowlevel/Message.h"

#include <gtest/gtest.h>

#include "Brelm/HttpLowlevel/BrowserRequest.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

using V = HttpVariant;

TEST(MakeRequest, GoldenRequestBytes) {
  struct Case {
    const char* name;
    std::optional<std::string> cookie;
    const char* uri;
    // Whether a body is present decides the method: nullopt makes a GET, and an empty string still
    // makes a POST with a Content-Length of 0.
    std::optional<std::string> body;
    const char* head;
  };
  // The user info stays in the request line but is left out of Host, a port appears in Host when
  // the address names one, and a fragment is not sent. The posted body a=1+2&b=x%26y is counted as
  // encoded: 5 + 1 + 7 = 13 bytes.
  const Case cases[] = {
      {"get with cookie", "PHPSESSID=abc", "http://h:8080/p?q", std::nullopt,
       "GET http://h:8080/p?q HTTP/1.1\r\nCookie: PHPSESSID=abc\r\nUser-Agent: UA\r\nHost: h:8080\r\n\r\n"},
      {"empty path gets a slash, user info stays out of Host", std::nullopt, "http://u:pw@game.example", std::nullopt,
       "GET http://u:pw@game.example/ HTTP/1.1\r\nUser-Agent: UA\r\nHost: game.example\r\n\r\n"},
      {"post", std::nullopt, "https://h/login.php", "a=1+2&b=x%26y",
       "POST https://h/login.php HTTP/1.1\r\nUser-Agent: UA\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 13\r\nHost: h\r\n\r\n"},
      {"post with an empty list", "c=1", "http://h/x.php#frag", "",
       "POST http://h/x.php HTTP/1.1\r\nCookie: c=1\r\nUser-Agent: UA\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: 0\r\nHost: h\r\n\r\n"},
  };
  for (const Case& c : cases) {
    const Uri uri = *parseAbsoluteUri(c.uri);
    const RequestPair pair = makeRequest("UA", c.cookie, uri, c.body);
    // The address is returned unchanged, even where the request line differs from it through an
    // added slash or a dropped fragment.
    EXPECT_EQ(pair.uri, uri) << c.name;
    EXPECT_EQ(requestHead(pair.request), c.head) << c.name;
    EXPECT_EQ(pair.request.body, c.body.value_or("")) << c.name;
  }
}

TEST(SendHTTP, PlainRulesPutConnectionCloseFirstAndSendOnce) {
  const RequestPair pair = makeRequest("UA", std::nullopt, *parseAbsoluteUri("http://h/f.php"), "a=b");
  CapturingConsole console;
  // A 204 has no body, so the exchange ends with this head and the test can look at the sent bytes
  // alone.
  MemoryConn plain("HTTP/1.1 204 No Content\r\n\r\n");
  sendHTTP(plain, pair.request, V::PlainRules, console);
  // A list of one element: the head and the body leave in a single send, with the Connection line
  // put before the request's own headers.
  EXPECT_EQ(plain.sends(), std::vector<std::string>{
                               "POST http://h/f.php HTTP/1.1\r\nConnection: close\r\nUser-Agent: UA\r\nContent-Type: "
                               "application/x-www-form-urlencoded\r\nContent-Length: 3\r\nHost: h\r\n\r\na=b"});
  MemoryConn tls("HTTP/1.1 204 No Content\r\n\r\n");
  sendHTTP(tls, pair.request, V::TlsRules, console);
  // Under TLS rules nothing is added, so the bytes are exactly the request's head followed by its
  // body.
  EXPECT_EQ(tls.sent(), requestHead(pair.request) + "a=b");
}

// One prepared answer and its outcome. With error set, the code, body and headers are placeholders
// that the test does not compare.
struct ResponseCase {
  const char* name;
  V variant;
  std::string input;
  // Expected outcome: a code with body and headers, or an error.
  int code;
  std::string body;
  Headers headers;
  std::optional<StreamError> error;
  // Last and with a default, so that only the HEAD row has to name a method.
  const char* method = "GET";
};

// Two chunks of 4 and 5 bytes make "Wikipedia", 9 bytes. The second size line carries an extension
// and a trailer follows the last chunk, so one input shows how both sets of rules treat them.
const std::string kChunked =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;x=y\r\npedia\r\n0\r\nX-Trailer: t\r\n\r\n";

std::vector<ResponseCase> responseCases() {
  // Both sets of rules refuse an unknown coding, but each with its own text.
  const StreamError plainTe = StreamError::parse("sendHTTP Unknown Transfer-Encoding");
  const StreamError tlsTe = StreamError::parse("switchResponse Unknown Transfer-Encoding");
  // A folded value keeps one field: "a", a line break, a tab and "b" read as "a", three spaces and
  // "b". Equal lengths agree, whether repeated as fields or listed as "2, 2", and the body is 2
  // bytes; different ones are refused, with separate fields joined as "2, 5" in the message.
  // Chunked coding overrides any length: the 99 is dropped, and plain rules put the counted 3 in
  // its place and ignore the trailer's 7. An answer to HEAD, a 204 or a 304 has no body, whatever
  // its length says. A trailing ";" after "chunked" passes under TLS rules only.
  std::vector<ResponseCase> cases = {
      {"length", V::TlsRules, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 200, "hello",
       {{"Content-Length", "5"}}, {}},
      {"standard names, trimmed values, folded lines", V::TlsRules,
       "HTTP/1.1 302 Found\r\nset-cookie: a=1\r\nX-Custom:   v  \r\nX-Fold: a\r\n\tb\r\nno colon\r\n"
       "Content-Length: 0\r\n\r\n",
       302, "", {{"Set-Cookie", "a=1"}, {"X-Custom", "v"}, {"X-Fold", "a   b"}, {"Content-Length", "0"}}, {}},
      {"a line of a lone line feed does not end the head", V::PlainRules,
       "HTTP/1.1 200 OK\r\nA: 1\n\nB: 2\r\nContent-Length: 2\r\n\r\nokEXTRA", 200, "ok",
       {{"A", "1"}, {"B", "2"}, {"Content-Length", "2"}}, {}},
      {"chunked with extensions and trailer (TLS rules drop the trailer)", V::TlsRules, kChunked, 200, "Wikipedia",
       {{"Transfer-Encoding", "chunked"}}, {}},
      {"chunked (plain rules add the length and the trailer)", V::PlainRules, kChunked, 200, "Wikipedia",
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", "9"}, {"X-Trailer", "t"}}, {}},
      {"Chunked reads as chunked", V::PlainRules,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", 200, "",
       {{"Transfer-Encoding", "Chunked"}, {"Content-Length", "0"}}, {}},
      {"chunked; under TLS rules", V::TlsRules, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked;\r\n\r\n0\r\n\r\n",
       200, "", {{"Transfer-Encoding", "chunked;"}}, {}},
      {"chunked; under plain rules", V::PlainRules,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked;\r\n\r\n0\r\n\r\n", 0, "", {}, plainTe},
      {"gzip, chunked", V::TlsRules, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 0, "",
       {}, tlsTe},
      {"close-delimited under plain rules", V::PlainRules, "HTTP/1.1 200 OK\r\nServer: s\r\n\r\nto the end", 200,
       "to the end", {{"Server", "s"}}, {}},
      {"close-delimited under TLS rules (in-memory reads to the end)", V::TlsRules, "HTTP/1.0 500 Oops\r\n\r\nbody",
       500, "body", {}, {}},
      {"interim 100 then 200", V::TlsRules,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok",
       {{"Content-Length", "2"}}, {}},
      {"204 ignores its length", V::TlsRules, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", 204, "",
       {{"Content-Length", "5"}}, {}},
      {"304 ignores its length", V::PlainRules, "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 304, "",
       {{"Content-Length", "5"}}, {}},
      {"HEAD has no body", V::TlsRules, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200, "",
       {{"Content-Length", "5"}}, {}, "HEAD"},
      {"code 600", V::TlsRules, "HTTP/1.1 600 Odd\r\n\r\n", 0, "", {},
       StreamError::parse("Invalid response: Response code 600 not recognised")},
      {"code not three digits", V::PlainRules, "HTTP/1.1 2000 Odd\r\n\r\n", 0, "", {},
       StreamError::parse("Invalid response: Response code 2000 not recognised")},
      {"status line of one word", V::TlsRules, "HTTP/1.1\r\n\r\n", 0, "", {},
       StreamError::parse("parseResponseHead Response status line parse failure: HTTP/1.1\r\n")},
      {"length abc", V::TlsRules, "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", 0, "", {},
       StreamError::parse("unrecognized content-length value abc")},
      {"negative length", V::PlainRules, "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 0, "", {},
       StreamError::parse("unrecognized content-length value -1")},
      {"absurd length", V::TlsRules, "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", 0, "", {},
       StreamError::parse("unrecognized content-length value 99999999999999999999999")},
      {"absurd chunk size", V::TlsRules,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n", 0, "", {},
       StreamError::parse("switchResponse Chunk size too large")},
      {"body shorter than its length", V::TlsRules, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", 0, "", {},
       StreamError::closed()},
      {"stream ends inside the head", V::PlainRules, "HTTP/1.1 200 OK\r\nServer: s\r\n", 0, "", {},
       StreamError::closed()},
      {"empty answer", V::TlsRules, "", 0, "", {}, StreamError::closed()},
      {"the same length twice", V::TlsRules, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nokEXTRA",
       200, "ok", {{"Content-Length", "2"}, {"Content-Length", "2"}}, {}},
      {"a list of one length", V::PlainRules, "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nokEXTRA", 200, "ok",
       {{"Content-Length", "2, 2"}}, {}},
      {"two different lengths", V::TlsRules, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nhello",
       0, "", {}, StreamError::parse("unrecognized content-length value 2, 5")},
      {"a list of different lengths", V::PlainRules, "HTTP/1.1 200 OK\r\nContent-Length: 2,5\r\n\r\nhello", 0, "",
       {}, StreamError::parse("unrecognized content-length value 2,5")},
      {"length with a form feed", V::TlsRules, "HTTP/1.1 200 OK\r\nContent-Length: 2\f\r\n\r\nok", 0, "", {},
       StreamError::parse("unrecognized content-length value 2\f")},
      {"length with a vertical tab", V::PlainRules, "HTTP/1.1 200 OK\r\nContent-Length: \v2\r\n\r\nok", 0, "", {},
       StreamError::parse("unrecognized content-length value \v2")},
      {"chunked drops a received length (TLS rules)", V::TlsRules,
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       200, "abc", {{"Transfer-Encoding", "chunked"}}, {}},
      {"chunked drops received lengths, in the trailer too (plain rules)", V::PlainRules,
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\nContent-Length: 7\r\nT: 1\r\n\r\n",
       200, "abc", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}, {"T", "1"}}, {}},
      {"stream ends inside chunks", V::TlsRules, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab", 0,
       "", {}, StreamError::closed()},
  };
  std::string interims;
  // The "<=" makes one interim answer more than the limit allows, so the reader must give up
  // before it gets to the 200 that follows.
  for (int i = 0; i <= kMaxInterimResponses; ++i) interims += "HTTP/1.1 102 Processing\r\n\r\n";
  cases.push_back({"endless interim answers", V::TlsRules, interims + "HTTP/1.1 200 OK\r\n\r\n", 0, "", {},
                   StreamError::parse("Invalid response: Too many interim responses")});
  // The name alone is kMaxHeadBytes long, so this single line breaks the limit for one line before
  // the head as a whole is measured.
  cases.push_back({"head over 1 MiB", V::TlsRules,
                   "HTTP/1.1 200 OK\r\n" + std::string(kMaxHeadBytes, 'X') + ": y\r\n\r\n", 0, "", {},
                   StreamError::parse("connReadLine Line too long")});
  // Here each line is short and passes the line limit; only their sum goes over, which must be
  // caught by the separate limit on the whole head.
  std::string manyLines = "HTTP/1.1 200 OK\r\n";
  while (manyLines.size() <= kMaxHeadBytes) manyLines += "X-Filler: 0123456789012345678901234567890123456789\r\n";
  cases.push_back({"many header lines over 1 MiB", V::PlainRules, manyLines + "\r\n", 0, "", {},
                   StreamError::parse("readHeaderLines Head too large")});
  return cases;
}

TEST(SwitchResponse, ResponseTable) {
  for (const ResponseCase& c : responseCases()) {
    SCOPED_TRACE(c.name);
    MemoryConn conn(c.input);
    CapturingConsole console;
    // The request has no headers or body of its own; apart from the method, the outcome depends on
    // the prepared answer and the rules alone.
    Request request{c.method, *parseAbsoluteUri("http://h/"), {}, ""};
    const ExchangeResult result = sendHTTP(conn, request, c.variant, console);
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<StreamError>(result));
      EXPECT_EQ(std::get<StreamError>(result), *c.error) << printStreamError(std::get<StreamError>(result));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Response>(result)) << printStreamError(std::get<StreamError>(result));
    const Response& r = std::get<Response>(result);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers, c.headers);
    const bool warned = !console.lines().empty();
    // Either header tells the reader where the body stops. With neither, the body runs to the end
    // of the stream.
    const bool delimited = findHeader(r.headers, "Content-Length") || findHeader(r.headers, "Transfer-Encoding");
    // The warning is due only under TLS rules and only for a body that nothing but the end of the
    // stream delimits: the "HTTP/1.0 500 Oops" row warns, while the same kind of answer under
    // plain rules does not. A 204 or an answer to HEAD has no body to be cut short. The
    // std::string makes the comparison look at the text and not at the pointers.
    EXPECT_EQ(warned, c.variant == V::TlsRules && !delimited && r.code != 204 && c.method != std::string("HEAD"));
  }
}

TEST(SwitchResponse, ManyTinyChunksMakeTheBody) {
  // Chunks of one and two bytes, cut into input pieces that split size
  // lines and data.
  std::string input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string expected;
  for (int i = 0; i < 100000; ++i) {
    // The cast runs through all 256 byte values again and again, carriage return and line feed
    // among them, so data has to be taken by its count and not by looking for a line end.
    const std::string data = i % 3 == 0 ? std::string(1, static_cast<char>(i)) : std::string(2, static_cast<char>(i));
    input += (data.size() == 1 ? "1\r\n" : "2;e=x\r\n") + data + "\r\n";
    expected += data;
  }
  input += "0\r\n\r\n";
  std::vector<std::string> pieces;
  // Three chunks in a row take 6 + 11 + 11 = 28 bytes, and 4093 leaves a remainder of 5 when
  // divided by 28. Each cut therefore falls 5 bytes further along the pattern, and over the more
  // than 200 pieces every position in it gets cut.
  for (size_t at = 0; at < input.size(); at += 4093) pieces.push_back(input.substr(at, 4093));
  for (V variant : {V::TlsRules, V::PlainRules}) {
    MemoryConn conn(pieces);
    CapturingConsole console;
    const ExchangeResult result =
        sendHTTP(conn, Request{"GET", *parseAbsoluteUri("http://h/"), {}, ""}, variant, console);
    ASSERT_TRUE(std::holds_alternative<Response>(result)) << printStreamError(std::get<StreamError>(result));
    // A plain comparison keeps a failure from printing both bodies, which are 166666 bytes each.
    EXPECT_TRUE(std::get<Response>(result).body == expected);
  }
}

// A head, then chunks of one data byte whose size lines carry half a MiB
// of extension each: as many as make kMaxBodyBytes and some more, made one
// piece at a time.
class ExtensionFlood final : public BufferedConn {
 public:
  explicit ExtensionFlood(std::string head) : head_(std::move(head)) {}
  // Closed here and not left to the base destructor, where a virtual call would no longer reach
  // this class's closeTransport.
  ~ExtensionFlood() override { closeOnce(); }

 protected:
  // Hands out the head once, then the same chunk on each call, so the flood never has to be held
  // in memory as a whole.
  std::string receivePiece() override {
    if (!headSent_) {
      headSent_ = true;
      return head_;
    }
    // Ends the supply a little past the cap. A reader that counted only data bytes would run into
    // this end and report something other than a body that is too large.
    if (sent_ > kMaxBodyBytes + 64 * kChunk.size()) return {};
    sent_ += kChunk.size();
    return kChunk;
  }
  // What is sent does not matter to these tests, so the request's bytes are dropped.
  void sendAll(const std::string&) override {}
  void closeTransport() override {}

 private:
  // One data byte costs 2 + 524288 + 5 = 524295 bytes on the wire, so the data alone stays tiny
  // while the bytes read climb towards the cap.
  const std::string kChunk = "1;" + std::string(size_t{1} << 19, 'e') + "\r\nx\r\n";
  std::string head_;
  bool headSent_ = false;
  // Counts chunk bytes only; the head is not included.
  size_t sent_ = 0;
};

TEST(ChunkedBodies, ExtensionBytesCountAgainstTheBodyCap) {
  // The same flood is read once as a server's answer and once, further down, as a browser's
  // request. Both readers must count the extensions, and each reports the excess in its own words.
  ExtensionFlood answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  CapturingConsole console;
  const ExchangeResult response =
      sendHTTP(answer, Request{"GET", *parseAbsoluteUri("http://h/"), {}, ""}, V::TlsRules, console);
  ASSERT_TRUE(std::holds_alternative<StreamError>(response));
  EXPECT_EQ(std::get<StreamError>(response), StreamError::parse("switchResponse Body too large"))
      << printStreamError(std::get<StreamError>(response));

  ExtensionFlood browser("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  const RequestResult request = receiveHTTP(browser);
  ASSERT_TRUE(std::holds_alternative<StreamError>(request));
  EXPECT_EQ(std::get<StreamError>(request), StreamError::parse("receiveHTTP Body too large"))
      << printStreamError(std::get<StreamError>(request));
}

TEST(SwitchResponse, ExpectationFailedResendsTheRequestABoundedNumberOfTimes) {
  Request request{"POST", *parseAbsoluteUri("http://h/p"), {{"Content-Length", "1"}}, "x"};
  CapturingConsole console;
  // Both answers wait on one connection: the 417 leads to a second send on it, and the 200 is read
  // as the answer to that.
  MemoryConn once("HTTP/1.1 417 Expectation Failed\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const ExchangeResult result = sendHTTP(once, request, V::TlsRules, console);
  ASSERT_TRUE(std::holds_alternative<Response>(result));
  EXPECT_EQ(std::get<Response>(result).code, 200);
  EXPECT_EQ(once.sends().size(), 2u);
  // The resend repeats the head and the body unchanged.
  EXPECT_EQ(once.sends()[0], once.sends()[1]);

  // With nothing but 417 answers the resending has to stop by itself, and the caller gets an
  // error, not the last 417 as a Response.
  std::string endless;
  for (int i = 0; i < 100; ++i) endless += "HTTP/1.1 417 Expectation Failed\r\n\r\n";
  MemoryConn looping(endless);
  EXPECT_TRUE(std::holds_alternative<StreamError>(sendHTTP(looping, request, V::PlainRules, console)));
  // The first send plus one resend for each repetition the limit allows.
  EXPECT_EQ(looping.sends().size(), static_cast<size_t>(kMaxInterimResponses) + 1);
}

TEST(SwitchResponse, InterimAnswerSendsAWithheldBodyOnce) {
  Request request{"POST", *parseAbsoluteUri("http://h/p"), {}, "body"};
  CapturingConsole console;
  MemoryConn conn(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // The head is sent by hand because sendHTTP would send the body along with it; this leaves the
  // exchange waiting with the body withheld.
  conn.connWriteBlock(requestHead(request));
  conn.connFlush();
  // The false says that the body has not been sent yet. The first 100 releases it; the second must
  // not send it again, or the server would take the extra bytes for the start of another request.
  const ExchangeResult result = switchResponse(conn, false, getResponseHead(conn), request, V::TlsRules, console);
  ASSERT_TRUE(std::holds_alternative<Response>(result));
  EXPECT_EQ(conn.sends(), (std::vector<std::string>{requestHead(request), "body"}));
}

}  // namespace
}  // namespace tarnwick
