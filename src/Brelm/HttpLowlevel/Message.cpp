/*
 * Carries out HTTP/1.1 exchanges over an open connection. sendHTTP writes the request,
 * getResponseHead reads and parses a head, and switchResponse loops over interim answers until a
 * final status ends the exchange or hands the head to readBody, which picks how the body is
 * framed. These steps share the connection's read position, so each must consume its part
 * completely before the next starts. The low-level readers throw StreamFailure, which
 * getResponseHead, switchResponse and sendHTTP turn into returned values; readBody leaves that to
 * switchResponse.
 */
#include "Brelm/HttpLowlevel/Message.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <strings.h>

#include "Util/Form.h"

namespace tarnwick {
namespace {

// The size is part of the type: a name added without raising it does not compile. Order carries no
// meaning, as no two entries are equal without case.
constexpr std::array<std::string_view, 51> kStandardNames = {
    "Cache-Control", "Connection", "Date", "Pragma", "Transfer-Encoding", "Upgrade", "Via", "Accept",
    "Accept-Charset", "Accept-Encoding", "Accept-Language", "Authorization", "Cookie", "Expect", "From", "Host",
    "If-Modified-Since", "If-Match", "If-None-Match", "If-Range", "If-Unmodified-Since", "Max-Forwards",
    "Proxy-Authorization", "Range", "Referer", "User-Agent", "Age", "Location", "Proxy-Authenticate", "Public",
    "Retry-After", "Server", "Set-Cookie", "TE", "Trailer", "Vary", "Warning", "WWW-Authenticate", "Allow",
    "Content-Base", "Content-Encoding", "Content-Language", "Content-Length", "Content-Location", "Content-MD5",
    "Content-Range", "Content-Type", "ETag", "Expires", "Last-Modified", "Content-Transfer-Encoding"};

// Sizes are compared first, which keeps strncasecmp inside both views; a string_view need not end
// in a null byte.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The body length of the Content-Length values (each a header's value,
// which may be a comma-separated list): every element decimal digits only
// (blanks and tabs around it allowed), all elements the same, at most
// kMaxBodyBytes. Anything else does not read.
std::optional<size_t> readLength(const std::vector<std::string>& values) {
  std::optional<size_t> length;
  for (const std::string& value : values) {
    size_t start = 0;
    for (;;) {
      // Without a further comma, find gives npos and min turns that into the end of the value. For
      // "5, 5" the first round has comma 1 and reads index 0; the second starts at 2, has comma 4
      // and reads index 3.
      const size_t comma = std::min(value.find(',', start), value.size());
      const size_t first = value.find_first_not_of(" \t", start);
      const size_t last = value.find_last_not_of(" \t", comma - 1);
      // An empty element fails here: in "5,,5" the second round finds the next comma itself as
      // first, and in "5," first ends up npos. This also covers a comma at index 0, where comma -
      // 1 wraps round to npos.
      if (first >= comma || last == std::string::npos || last < first) return std::nullopt;
      size_t element = 0;
      for (size_t k = first; k <= last; ++k) {
        if (!std::isdigit(static_cast<unsigned char>(value[k]))) return std::nullopt;
        element = element * 10 + static_cast<size_t>(value[k] - '0');
        if (element > kMaxBodyBytes) return std::nullopt;
      }
      // Numbers are compared, not text, so "5" and "05" agree.
      if (length && *length != element) return std::nullopt;
      length = element;
      if (comma == value.size()) break;
      start = comma + 1;
    }
  }
  return length;
}

// Unlike findHeader this keeps duplicates, which readLength needs to notice lengths that disagree.
std::vector<std::string> valuesNamed(const Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const Header& h : headers)
    if (equalsIgnoreCase(h.first, name)) out.push_back(h.second);
  return out;
}

bool isContentLength(const Header& h) { return equalsIgnoreCase(h.first, "Content-Length"); }

struct ChunkedBody {
  std::string body;
  std::vector<std::string> trailerLines;
};

ChunkedBody readChunkedBody(ConnFunctionsBundle& conn, const std::string& who) {
  ChunkedBody out;
  // Size lines (extensions included) and line ends count with the data
  // against the cap, so endless extensions end like an endless body.
  size_t framed = 0;
  // Runs before a chunk's data is read, so a chunk that would pass the cap is refused unread. A
  // chunk sent as "5\r\n", five bytes and "\r\n" counts 3 + 5 + 2 = 10.
  const auto count = [&](size_t bytes) {
    framed += bytes;
    if (framed > kMaxBodyBytes) throw StreamFailure(StreamError::parse(who + " Body too large"));
  };
  for (;;) {
    const std::string sizeLine = conn.connReadLine();
    // A line cut off by the end of the stream is not used: "1" left over from "1F\r\n" would
    // otherwise pass as a size of 1.
    if (sizeLine.empty() || sizeLine.back() != '\n') throw StreamFailure(StreamError::closed());
    const size_t size = chunkSizeOf(sizeLine, who);
    if (size == 0) break;
    count(sizeLine.size() + size);
    // Each chunk is read straight onto the body, whose room doubles as it
    // grows: no chunk is copied twice, however many there are.
    conn.connAppendBlock(out.body, size);
    // Takes the line end behind the data. Left unread, it would be taken for the next size line,
    // read as 0 and end the body early.
    const std::string lineEnd = conn.connReadLine();
    if (lineEnd.empty()) throw StreamFailure(StreamError::closed());
    count(lineEnd.size());
  }
  out.trailerLines = readHeaderLines(conn);
  return out;
}

// Tries the framings in order: chunks, then Content-Length, then end of stream. An unusable coding
// or length is an error and does not fall through to the next choice. The head comes by value
// because its headers move into the response.
ExchangeResult readBody(ConnFunctionsBundle& conn, ResponseHead head, int code, HttpVariant variant,
                        Console& console) {
  Response response{code, std::move(head.reason), std::move(head.headers), {}};
  const bool plain = variant == HttpVariant::PlainRules;
  if (auto coding = findHeader(response.headers, "Transfer-Encoding")) {
    // With TlsRules " Chunked;" becomes "chunked", while "gzip, chunked" becomes "gzipchunked" and
    // is refused as unknown.
    std::string normal = asciiLowered(*coding);
    if (!plain)
      normal.erase(std::remove_if(normal.begin(), normal.end(), [](unsigned char c) { return !std::isalnum(c); }),
                   normal.end());
    const std::string who = plain ? "sendHTTP" : "switchResponse";
    if (normal != "chunked") return StreamError::parse(who + " Unknown Transfer-Encoding");
    ChunkedBody chunked = readChunkedBody(conn, who);
    response.body = std::move(chunked.body);
    // The chunks frame the body: a received length means nothing and is
    // not passed on, from the head or from the trailer.
    std::erase_if(response.headers, isContentLength);
    if (plain) {
      // Set after decoding: chunks of 5 and 3 bytes give "8". Received lengths are already gone,
      // so this stays the single Content-Length.
      response.headers.emplace_back("Content-Length", std::to_string(response.body.size()));
      for (Header& h : parseHeaderLines(chunked.trailerLines, standardHeaderName))
        if (!isContentLength(h)) response.headers.push_back(std::move(h));
    }
    return response;
  }
  if (const std::vector<std::string> lengths = valuesNamed(response.headers, "Content-Length"); !lengths.empty()) {
    const auto length = readLength(lengths);
    if (!length) {
      std::string shown;
      for (const std::string& value : lengths) shown += (shown.empty() ? "" : ", ") + value;
      return StreamError::parse("unrecognized content-length value " + shown);
    }
    response.body = conn.connReadBlock(*length);
    return response;
  }
  // Printed before the read, so the warning appears even where connGetContents throws, as it does
  // in SslConn.
  if (!plain) console.printLine("WARNING! No content-length header!");
  response.body = conn.connGetContents();
  return response;
}

// The -1 fits no range in switchResponse, so words such as "20x" or "2000" end in its "not
// recognised" error. The check also keeps stoi from throwing.
int statusCode(const std::string& word) {
  if (word.size() != 3 || !std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isdigit(c); }))
    return -1;
  return std::stoi(word);
}

void writeRequest(ConnFunctionsBundle& conn, const Request& request) {
  conn.connWriteBlock(requestHead(request));
  if (!request.body.empty()) conn.connWriteBlock(request.body);
  conn.connFlush();
}

}  // namespace

std::string asciiLowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Words are never empty, and a blank line gives an empty list, which getResponseHead's count check
// catches.
std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// For "1A;x=1" the value goes 1, then 1 * 16 + 10 = 26, and the ';' stops the loop. The cap is
// tested at each digit, so a long run of digits ends early instead of growing until it wraps.
size_t chunkSizeOf(const std::string& line, const std::string& who) {
  size_t value = 0;
  for (unsigned char c : line) {
    if (!std::isxdigit(c)) break;
    value = value * 16 + static_cast<size_t>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    if (value > kMaxBodyBytes) throw StreamFailure(StreamError::parse(who + " Chunk size too large"));
  }
  return value;
}

std::string standardHeaderName(std::string_view name) {
  for (std::string_view standard : kStandardNames)
    if (equalsIgnoreCase(standard, name)) return std::string(standard);
  return std::string(name);
}

std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
  for (const Header& h : headers)
    if (equalsIgnoreCase(h.first, name)) return h.second;
  return std::nullopt;
}

RequestPair makeRequest(const std::string& userAgent, const std::optional<std::string>& cookie, const Uri& uri,
                        const std::optional<std::string>& encodedFormBody) {
  Request request{encodedFormBody ? "POST" : "GET", uri, {}, encodedFormBody.value_or("")};
  if (cookie) request.headers.emplace_back("Cookie", *cookie);
  request.headers.emplace_back("User-Agent", userAgent);
  if (encodedFormBody) {
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.headers.emplace_back("Content-Length", std::to_string(encodedFormBody->size()));
  }
  if (!findHeader(request.headers, "Host") && uri.authority) {
    const UriAuthority& a = *uri.authority;
    // The port text is appended as it stands, so it brings its own colon: ":8080" is kept, a lone
    // ":" is dropped.
    request.headers.emplace_back("Host", a.regName + (a.port.size() > 1 ? a.port : ""));
  }
  return {uri, std::move(request)};
}

RequestPair makeFormRequest(const std::string& userAgent, const std::optional<std::string>& cookie, const Uri& uri,
                            const std::optional<std::vector<std::pair<std::string, std::string>>>& params) {
  return makeRequest(userAgent, cookie, uri, params ? std::optional<std::string>(formEncode(*params)) : std::nullopt);
}

std::string requestHead(const Request& request) {
  // Works on a copy, so the changes to path and fragment do not reach the caller's request.
  Uri target = request.uri;
  if (target.path.empty() || target.path[0] != '/') target.path = "/" + target.path;
  // A fragment names a part of the answer for the reader; it is never sent.
  target.fragment.clear();
  std::string head = request.method + " " + target.toString() + " HTTP/1.1\r\n";
  for (const Header& h : request.headers) head += h.first + ": " + h.second + "\r\n";
  return head + "\r\n";
}

// The closing "\r\n" is part of the result, so the list is never empty; getResponseHead takes
// front() without a test.
std::vector<std::string> readHeaderLines(ConnFunctionsBundle& conn) {
  std::vector<std::string> lines;
  size_t total = 0;
  for (;;) {
    std::string line = conn.connReadLine();
    if (line.empty() || line.back() != '\n') throw StreamFailure(StreamError::closed());
    total += line.size();
    if (total > kMaxHeadBytes) throw StreamFailure(StreamError::parse("readHeaderLines Head too large"));
    // Worked out before the move, after which the content of line can no longer be relied on.
    const bool end = line == "\r\n";
    lines.push_back(std::move(line));
    if (end) return lines;
  }
}

Headers parseHeaderLines(const std::vector<std::string>& lines, std::string (*canonical)(std::string_view)) {
  // Join continuation lines first, then split each logical line.
  std::vector<std::string> logical;
  for (const std::string& raw : lines) {
    std::string line = raw;
    for (char& c : line)
      if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    // Tests raw, not line: in line a closing "\r\n" already begins with a blank and would pass for
    // a continuation. A first line that begins with a blank has nothing to join and stands alone.
    if (!raw.empty() && (raw[0] == ' ' || raw[0] == '\t') && !logical.empty()) {
      // "X: a\r\n" followed by "\tb\r\n" leaves three blanks between a and b: two from the line
      // end and the one added here.
      logical.back() += " " + line.substr(1);
    } else {
      logical.push_back(std::move(line));
    }
  }
  Headers headers;
  for (const std::string& line : logical) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t first = line.find_first_not_of(' ', colon + 1);
    const size_t last = line.find_last_not_of(' ');
    std::string value = first == std::string::npos || last < first ? "" : line.substr(first, last - first + 1);
    headers.emplace_back(canonical(std::string_view(line).substr(0, colon)), std::move(value));
  }
  return headers;
}

HeadResult getResponseHead(ConnFunctionsBundle& conn) {
  try {
    std::vector<std::string> lines = readHeaderLines(conn);
    const std::vector<std::string> status = splitWords(lines.front());
    if (status.size() < 2)
      return StreamError::parse("parseResponseHead Response status line parse failure: " + lines.front());
    ResponseHead head;
    head.version = status[0];
    head.codeWord = status[1];
    for (size_t i = 2; i < status.size(); ++i) head.reason += (i > 2 ? " " : "") + status[i];
    // The status line goes before the parsing, since a colon in its reason text would make it a
    // header.
    lines.erase(lines.begin());
    head.headers = parseHeaderLines(lines, standardHeaderName);
    return head;
  } catch (const StreamFailure& failure) {
    return failure.error();
  }
}

// With bodySent false the caller has sent the head alone; the first interim answer then releases
// the body, once.
ExchangeResult switchResponse(ConnFunctionsBundle& conn, bool bodySent, HeadResult head, const Request& request,
                              HttpVariant variant, Console& console) {
  try {
    for (int interim = 0;; ++interim) {
      if (auto* error = std::get_if<StreamError>(&head)) return *error;
      ResponseHead& h = std::get<ResponseHead>(head);
      const int code = statusCode(h.codeWord);
      const bool followUp = (code >= 100 && code < 200 && code != 101) || code == 417;
      // The count starts at 0, so with a limit of 20 the values 0 to 19 are followed. At 20
      // another follow-up fails, but a final status is still accepted.
      if (followUp && interim >= kMaxInterimResponses)
        return StreamError::parse("Invalid response: Too many interim responses");
      if (code >= 100 && code < 200 && code != 101) {
        if (!bodySent) {
          if (!request.body.empty()) conn.connWriteBlock(request.body);
          conn.connFlush();
          bodySent = true;
        }
        // h refers into head, so it must not be used after this assignment; the next round fetches
        // it anew.
        head = getResponseHead(conn);
        continue;
      }
      if (code == 417) {
        writeRequest(conn, request);
        head = getResponseHead(conn);
        continue;
      }
      // These answers come back with an empty body, whatever their headers say. An answer to HEAD
      // may state the length of a body it does not carry, and reading on would wait for bytes that
      // do not come.
      if (code == 101 || code == 204 || code == 205 || code == 304 || code == 305 ||
          (code >= 200 && code < 600 && request.method == "HEAD"))
        return Response{code, std::move(h.reason), std::move(h.headers), {}};
      if (code >= 200 && code < 600) return readBody(conn, std::move(h), code, variant, console);
      return StreamError::parse("Invalid response: Response code " + h.codeWord + " not recognised");
    }
  } catch (const StreamFailure& failure) {
    return failure.error();
  }
}

ExchangeResult sendHTTP(ConnFunctionsBundle& conn, const Request& request, HttpVariant variant, Console& console) {
  // The copy leaves the caller's headers alone. It also goes to switchResponse, so a repeat after
  // 417 carries the same Connection header.
  Request sent = request;
  if (variant == HttpVariant::PlainRules) {
    std::erase_if(sent.headers, [](const Header& h) { return equalsIgnoreCase(h.first, "Connection"); });
    sent.headers.insert(sent.headers.begin(), Header{"Connection", "close"});
  }
  try {
    writeRequest(conn, sent);
  } catch (const StreamFailure& failure) {
    return failure.error();
  }
  return switchResponse(conn, true, getResponseHead(conn), sent, variant, console);
}

}  // namespace tarnwick
