/*
 * Feeds prepared bytes through an in-memory connection to check how a browser's request is read
 * and how an answer is written back. receiveHTTP reads a whole request in one call;
 * receiveRequestHead followed by receiveRequestBody does it in two, in that order and on the same
 * connection, because the body starts where the head ended. Reading yields either a Request or a
 * StreamError, so the tests check which one is held before taking it out. Writing reports no
 * failure to its caller.
 */
#include "Brelm/HttpLowlevel/BrowserRequest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

namespace tarnwick {
namespace {

// One request as the browser sends it and what reading it must give. When error is set, the other
// expected fields are not compared and stay empty.
struct BrowserCase {
  const char* name;
  std::string input;
  std::string method;
  std::string uri;
  Headers headers;
  std::string body;
  std::optional<StreamError> error;
};

std::vector<BrowserCase> browserCases() {
  // The message quotes the request line with its line ending, so callers pass the "\r\n" as well.
  const auto parseFailure = [](const std::string& line) {
    return StreamError::parse("parseRequestHead Request command line parse failure: " + line);
  };
  // Targets are repaired rather than refused where possible: a[1] becomes a%5B1%5D, a "%" that
  // starts no valid escape becomes %25, and a second "#" becomes %23, while valid escapes keep
  // their letter case. A length is read from its leading digits, so "12abc" takes 12 bytes and
  // leaves EXTRA unread. Chunks of 4 and 5 bytes are joined and add a Content-Length of 9. A
  // version other than HTTP/1.1 is kept as an X-HTTP-Version header, and a missing one adds
  // nothing. An end of stream before any request line counts as closed, not as a parse failure.
  return {
      {"simple GET", "GET /main.php?x=1 HTTP/1.1\r\nHost: localhost\r\ncookie: a=b\r\n\r\n", "GET",
       "/main.php?x=1", {{"Host", "localhost"}, {"Cookie", "a=b"}}, "", {}},
      {"brackets in the query", "GET /p.php?a[1]=2 HTTP/1.1\r\n\r\n", "GET", "/p.php?a%5B1%5D=2", {}, "", {}},
      {"absolute target", "GET http://h:1/x HTTP/1.1\r\n\r\n", "GET", "http://h:1/x", {}, "", {}},
      {"no version", "GET /\r\nA: 1\r\n\r\n", "GET", "/", {{"A", "1"}}, "", {}},
      {"HTTP/1.0 version", "GET / HTTP/1.0\r\nA: 1\r\n\r\n", "GET", "/", {{"X-HTTP-Version", "HTTP/1.0"}, {"A", "1"}},
       "", {}},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n", "get", "/", {}, "", {}},
      {"empty lines first", "\r\n\n\r\nPOST /a HTTP/1.1\nContent-Length: 3\n\nabc", "POST", "/a",
       {{"Content-Length", "3"}}, "abc", {}},
      {"length followed by letters", "POST /a HTTP/1.1\r\ncontent-length: 12abc\r\n\r\n0123456789abEXTRA", "POST",
       "/a", {{"Content-Length", "12abc"}}, "0123456789ab", {}},
      {"chunked body with trailer",
       "POST /a HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\n\r\n4\r\nabcd\r\n5;ext\r\nefghi\r\n0\r\nT: x\r\n\r\n",
       "POST", "/a", {{"Transfer-Encoding", "Chunked"}, {"Content-Length", "9"}, {"T", "x"}}, "abcdefghi", {}},
      {"head ended by the end of the stream", "GET / HTTP/1.1\r\nA: 1\r\n", "GET", "/", {{"A", "1"}}, "", {}},
      {"single word", "GET\r\n\r\n", "", "", {}, "", parseFailure("GET\r\n")},
      {"characters browsers leave unescaped", "GET /p.php?a={1}|b^c`d\"e<f>g\\h\x7f\xe9\x01 HTTP/1.1\r\n\r\n", "GET",
       "/p.php?a=%7B1%7D%7Cb%5Ec%60d%22e%3Cf%3Eg%5Ch%7F%E9%01", {}, "", {}},
      {"percent signs that start no escape", "GET /a%zz/100%?x=%4&y=%%41&z=% HTTP/1.1\r\n\r\n", "GET",
       "/a%25zz/100%25?x=%254&y=%25%41&z=%25", {}, "", {}},
      {"escapes and allowed characters stay as sent",
       "GET /%2f%C3%a9/a-._~:@!$&'()*+,;=/?q=/?:@%20#f/?:@ HTTP/1.1\r\n\r\n", "GET",
       "/%2f%C3%a9/a-._~:@!$&'()*+,;=/?q=/?:@%20#f/?:@", {}, "", {}},
      {"a second number sign", "GET /a#b#c HTTP/1.1\r\n\r\n", "GET", "/a#b%23c", {}, "", {}},
      {"target that is no URI", "GET http://h:x{/ HTTP/1.1\r\n\r\n", "", "", {}, "",
       parseFailure("GET http://h:x{/ HTTP/1.1\r\n")},
      {"nothing sent", "", "", "", {}, "", StreamError::closed()},
      {"only empty lines", "\r\n\r\n", "", "", {}, "", StreamError::closed()},
      {"letters for a length", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "", "", {}, "",
       StreamError::parse("unrecognized Content-Length value abc")},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "", "", {}, "",
       StreamError::parse("unrecognized Content-Length value -5")},
      {"body shorter than its length", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", "", "", {}, "",
       StreamError::closed()},
      {"gzip coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "", "", {}, "",
       StreamError::parse("receiveHTTP Unknown Transfer-Encoding")},
      // Refused from the length alone: none of the body is waited for.
      {"a length one past 16 MiB", "POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", "", "", {}, "",
       StreamError::parse("receiveHTTP Body too large")},
      {"a length of twenty digits", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", "", "",
       {}, "", StreamError::parse("receiveHTTP Body too large")},
      {"absurd chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n", "", "",
       {}, "", StreamError::parse("receiveHTTP Body too large")},
      {"head over 1 MiB", "GET / HTTP/1.1\r\n" + std::string(kMaxHeadBytes, 'h') + "\r\n\r\n", "", "", {}, "",
       StreamError::parse("receiveHTTP Request head too large")},
  };
}

TEST(ReceiveHTTP, BrowserRequestTable) {
  for (const BrowserCase& c : browserCases()) {
    SCOPED_TRACE(c.name);
    MemoryConn conn(c.input);
    const RequestResult result = receiveHTTP(conn);
    if (c.error) {
      // A fatal check, since std::get on the wrong alternative would throw and end the whole table
      // without naming the mismatch.
      ASSERT_TRUE(std::holds_alternative<StreamError>(result));
      const StreamError& e = std::get<StreamError>(result);
      // Over-long heads fail either on the whole head or on one line.
      if (c.error->text == "receiveHTTP Request head too large" && e.text == "connReadLine Line too long") continue;
      EXPECT_EQ(e, *c.error) << printStreamError(e);
      continue;
    }
    // The streamed text is evaluated only when the check fails, and then the result does hold a
    // StreamError, so this std::get does not throw.
    ASSERT_TRUE(std::holds_alternative<Request>(result)) << printStreamError(std::get<StreamError>(result));
    const Request& r = std::get<Request>(result);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.uri.toString(), c.uri);
    EXPECT_EQ(r.headers, c.headers);
    EXPECT_EQ(r.body, c.body);
  }
}

// The room is asked a step (1 MiB) at a time with the bytes the body holds
// once the step is in, so a length that is announced but not sent holds
// nothing; a step it refuses is not read.
TEST(ReceiveHTTP, BodyRoomIsAskedAsTheBodyArrives) {
  constexpr size_t kMiB = size_t{1} << 20;
  // Two full steps and a short one of 5 bytes, so the last question must name the exact size and
  // not the next full MiB.
  const std::string body(2 * kMiB + 5, 'b');
  // A chunk of 3 bytes comes first so that the steps of the large chunk do not fall on whole MiB.
  // Chunk sizes are hexadecimal: 2 MiB + 5 is written as 200005.
  const std::string chunked = "3\r\nabc\r\n" + [&] {
    std::stringstream size;
    size << std::hex << body.size();
    return size.str();
  }() + "\r\n" + body + "\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string input;
    // The largest total the callback grants; SIZE_MAX grants everything.
    size_t refuseAbove;
    // Running totals for the whole body, not the size of each step.
    std::vector<size_t> asked;
    bool refused;
  };
  // With chunks the total carries over: 3 for the first, then 3 + 1 MiB, 3 + 2 MiB and finally 2
  // MiB + 8. The length that is announced and not sent asks for one step only, although it names
  // 16000000 bytes; reading then fails for want of data, which is not a refusal.
  const Case cases[] = {
      {"a length", "POST /a HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       SIZE_MAX, {kMiB, 2 * kMiB, 2 * kMiB + 5}, false},
      {"a length refused at its second step",
       "POST /a HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, kMiB,
       {kMiB, 2 * kMiB}, true},
      {"a length announced and not sent", "POST /a HTTP/1.1\r\nContent-Length: 16000000\r\n\r\nxy", SIZE_MAX,
       {kMiB}, false},
      {"chunks", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, SIZE_MAX,
       {3, kMiB + 3, 2 * kMiB + 3, 2 * kMiB + 8}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryConn conn(c.input);
    // Stops after the blank line that ends the head, so the body is still unread when the callback
    // is first asked.
    RequestResult read = receiveRequestHead(conn);
    ASSERT_TRUE(std::holds_alternative<Request>(read));
    std::vector<size_t> asked;
    const std::optional<StreamError> error =
        receiveRequestBody(conn, std::get<Request>(read), [&](size_t bytes) {
          asked.push_back(bytes);
          return bytes <= c.refuseAbove;
        });
    EXPECT_EQ(asked, c.asked);
    // A body read to its end leaves error empty, and a stream that ends early gives another error;
    // neither equals bodyRefused().
    EXPECT_EQ(error == bodyRefused(), c.refused);
    if (c.refused) {
      EXPECT_EQ(std::get<Request>(read).body.size(), kMiB);  // the refused step is not read
    }
  }
}

TEST(ReceiveHTTP, SingleWordFailurePrintsTheLineWithEscapes) {
  // One word has no target, so the request line cannot be split. The error keeps the raw line
  // ending, and only printing turns it into visible escapes inside quotes.
  MemoryConn conn("GET\r\n\r\n");
  const RequestResult result = receiveHTTP(conn);
  ASSERT_TRUE(std::holds_alternative<StreamError>(result));
  EXPECT_EQ(printStreamError(std::get<StreamError>(result)),
            "ErrorParse \"parseRequestHead Request command line parse failure: GET\\r\\n\"");
}

TEST(WriteHTTPresponse, HeadAndBodyWithoutLength) {
  MemoryConn conn("");
  // An empty reason still leaves the space after the code, and no Content-Length is added: the
  // bytes are exactly what the Response holds.
  writeHTTPresponse(conn, Response{500, "", {}, "Error:\n\nboom"});
  EXPECT_EQ(conn.sent(), "HTTP/1.1 500 \r\n\r\nError:\n\nboom");

  MemoryConn withHeaders("");
  // X-HTTP-Version is not sent as a header. Its value replaces the version in the status line, the
  // counterpart of what reading an HTTP/1.0 request stores.
  writeHTTPresponse(withHeaders,
                    Response{200, "", {{"X-HTTP-Version", "HTTP/1.0"}, {"Content-Type", "text/html"}}, "x"});
  EXPECT_EQ(withHeaders.sent(), "HTTP/1.0 200 \r\nContent-Type: text/html\r\n\r\nx");

  MemoryConn closed("");
  // Closing first makes the write below fail, which must neither throw nor leave bytes among those
  // sent.
  closeHandleStream(closed);
  writeHTTPresponse(closed, Response{200, "", {}, "lost"});  // the failure is ignored
  EXPECT_TRUE(closed.closed());
  EXPECT_EQ(closed.sent(), "");
}

}  // namespace
}  // namespace tarnwick
