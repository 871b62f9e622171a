// HTTP/1.1 messages toward the game server and other hosts: building
// requests, writing them, and reading responses by their status codes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Brelm/HttpLowlevel/Connection.h"
#include "Util/Console.h"
#include "Util/Uri.h"

namespace tarnwick {

// Header pairs (name, value) in the order of the message.
using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// The standard spelling of a well-known header name (matched without regard
// to case); any other name as given.
std::string standardHeaderName(std::string_view name);
// The value of the first header of that name, matched without regard to case.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);

// The text with the ASCII letters A-Z lower-cased (header names and tokens
// compare without case); other bytes stay.
std::string asciiLowered(std::string text);

// A request: toward a server (absolute URI) or from the browser (a URI
// reference). The method is the word as sent ("GET", "POST", "get", ...).
struct Request {
  std::string method;
  Uri uri;
  Headers headers;
  std::string body;
};

// A response: status code (100 to 599 when read; the three digits when
// written), reason text, headers in order, body.
struct Response {
  int code = 0;
  std::string reason;
  Headers headers;
  std::string body;
};

// makeRequest's result: the URI it was given and the request.
struct RequestPair {
  Uri uri;
  Request request;
};

// Builds a request: headers Cookie (when given), User-Agent; without a form
// body a GET, with one (even empty) a POST with Content-Type
// "application/x-www-form-urlencoded" and Content-Length; Host last (the
// URI's host and port, no user information). The body must already be
// form-encoded (formEncode of the parameters, in their order).
RequestPair makeRequest(const std::string& userAgent, const std::optional<std::string>& cookie, const Uri& uri,
                        const std::optional<std::string>& encodedFormBody);

// makeRequest with form parameters: absent gives a GET, a list (even an
// empty one) a POST of its formEncode.
RequestPair makeFormRequest(const std::string& userAgent, const std::optional<std::string>& cookie, const Uri& uri,
                            const std::optional<std::vector<std::pair<std::string, std::string>>>& params);

// The request head as written: request line with the absolute URI (a "/"
// put before a path that is empty or does not begin with one), the header
// lines, the empty line.
std::string requestHead(const Request& request);

// The two rule sets for reading responses. Common to both: a chunked body
// is framed by its chunks alone, so every received Content-Length (in the
// head or the trailer) is ignored and dropped from the headers; otherwise
// the Content-Length headers (each one value or a comma-separated list)
// must hold decimal digits only and all agree, else the exchange fails with
// "unrecognized content-length value " + the values joined by ", ".
//  TlsRules: the request goes as built; a Transfer-Encoding that reads
//    "chunked" once lower-cased and stripped of everything but letters and
//    digits is chunked; trailers are dropped; a body without length or
//    chunking prints "WARNING! No content-length header!" and is read to the
//    end of the stream (which a TLS connection refuses).
//  PlainRules: "Connection: close" is put first; Transfer-Encoding must be
//    exactly "chunked" once lower-cased; a chunked response gets
//    Content-Length (the decoded length) and the trailer headers appended; a
//    body without length or chunking is read to the end of the stream.
enum class HttpVariant { TlsRules, PlainRules };

// A response head as read: the status word is kept as written so that a
// code that is not three digits is reported as such.
struct ResponseHead {
  std::string version;
  std::string codeWord;
  std::string reason;
  Headers headers;
};

using HeadResult = std::variant<ResponseHead, StreamError>;
using ExchangeResult = std::variant<Response, StreamError>;

// Reads lines up to and including the line "\r\n". Throws StreamFailure:
// ErrorClosed when the stream ends first, ErrorParse when the head grows
// past kMaxHeadBytes.
std::vector<std::string> readHeaderLines(ConnFunctionsBundle& conn);

// The words of a line, split at runs of white space (blank, tab, CR, LF,
// FF, VT).
std::vector<std::string> splitWords(const std::string& line);

// The size on a chunk-size line: the run of hexadecimal digits at its start,
// 0 without one; what follows the digits is ignored. A size beyond
// kMaxBodyBytes throws StreamFailure ErrorParse who + " Chunk size too large".
size_t chunkSizeOf(const std::string& line, const std::string& who);

// Parses header lines (continuations joined, tabs, CR and LF as blanks,
// split at the first ":", value trimmed, lines without ":" skipped). Names
// are put through canonical().
Headers parseHeaderLines(const std::vector<std::string>& lines, std::string (*canonical)(std::string_view));

// Reads and parses one response head.
HeadResult getResponseHead(ConnFunctionsBundle& conn);

// Decides by the status what follows the head, reads the body when one is
// due and returns the response. Interim 1xx heads and 417 answers are
// followed at most kMaxInterimResponses times.
inline constexpr int kMaxInterimResponses = 20;
ExchangeResult switchResponse(ConnFunctionsBundle& conn, bool bodySent, HeadResult head, const Request& request,
                              HttpVariant variant, Console& console);

// One exchange: writes the request (PlainRules: with "Connection: close"
// first), flushes and reads the response. Stream failures come back as the
// value; time limits and TLS failures are raised.
ExchangeResult sendHTTP(ConnFunctionsBundle& conn, const Request& request, HttpVariant variant, Console& console);

}  // namespace tarnwick
