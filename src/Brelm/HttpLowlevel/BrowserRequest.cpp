#include "Brelm/HttpLowlevel/BrowserRequest.h"

#include <algorithm>
#include <cctype>
#include <strings.h>

#include "Util/Form.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

bool isLineEnd(const std::string& line) { return line == "\r\n" || line == "\n"; }

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The characters that stand in a URI as they are (RFC 3986: unreserved,
// general and sub-delimiters), less "[" and "]", which the URI parser takes
// only around an IP literal.
bool standsAsItIs(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~:/?#@!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Browsers send some characters that a URI may not hold ("{", "|", a "%"
// that starts no escape, ...) unescaped. Every such byte, and every "#"
// after the first (the fragment holds none), is percent-encoded so that the
// target parses; valid escapes and every other character stay byte for byte.
std::string escapeTarget(const std::string& target) {
  std::string out;
  bool inFragment = false;
  for (size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    const bool validEscape =
        c == '%' && i + 2 < target.size() && isHexDigit(target[i + 1]) && isHexDigit(target[i + 2]);
    if (validEscape || (standsAsItIs(c) && !(c == '#' && inFragment))) {
      out += c;
      inFragment = inFragment || c == '#';
      continue;
    }
    appendPercentEscape(out, static_cast<unsigned char>(c));
  }
  return out;
}

// The four names the server side acts on get their standard spelling.
std::string browserHeaderName(std::string_view name) {
  for (std::string_view known : {"Cookie", "User-Agent", "Transfer-Encoding", "Content-Length"})
    if (name.size() == known.size() && strncasecmp(name.data(), known.data(), name.size()) == 0)
      return std::string(known);
  return std::string(name);
}

std::string trimmedLower(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n");
  return asciiLowered(text.substr(first, last - first + 1));
}

// Lines up to and including the first that is a line end only or empty (the
// end of the stream), within kMaxHeadBytes.
std::vector<std::string> readLinesToEnd(ConnFunctionsBundle& conn, std::vector<std::string> lines, size_t total) {
  for (;;) {
    std::string line = conn.connReadLine();
    total += line.size();
    if (total > kMaxHeadBytes) throw StreamFailure(StreamError::parse("receiveHTTP Request head too large"));
    const bool end = line.empty() || isLineEnd(line);
    lines.push_back(std::move(line));
    if (end) return lines;
  }
}

// How far the bytes a body holds may run ahead of those that arrived: a
// body is read a step at a time, and its room asked before each step, so
// that a length announced and never sent holds no room.
constexpr size_t kBodyStep = size_t{1} << 20;

// Reads n more bytes onto body; with a room, a step at a time.
void appendBody(ConnFunctionsBundle& conn, std::string& body, size_t n, const BodyRoom& room) {
  if (!room) return conn.connAppendBlock(body, n);
  const size_t end = body.size() + n;
  while (body.size() < end) {
    const size_t step = std::min(kBodyStep, end - body.size());
    if (!room(body.size() + step)) throw StreamFailure(bodyRefused());
    conn.connAppendBlock(body, step);
  }
}

void readChunkedBody(ConnFunctionsBundle& conn, Request& request, const BodyRoom& room) {
  // Size lines (extensions included) and line ends count with the data
  // against the limit.
  size_t framed = 0;
  const auto count = [&](size_t bytes) {
    framed += bytes;
    if (framed > kMaxBrowserBodyBytes) throw StreamFailure(bodyTooLarge());
  };
  for (;;) {
    const std::string sizeLine = conn.connReadLine();
    size_t size = 0;
    try {
      size = chunkSizeOf(sizeLine, "receiveHTTP");
    } catch (const StreamFailure&) {
      throw StreamFailure(bodyTooLarge());  // a size beyond any body's limit
    }
    if (size == 0) break;
    count(sizeLine.size() + size);
    appendBody(conn, request.body, size, room);
    count(conn.connReadLine().size());
  }
  const Headers trailer = parseHeaderLines(readLinesToEnd(conn, {}, 0), browserHeaderName);
  request.headers.emplace_back("Content-Length", std::to_string(request.body.size()));
  request.headers.insert(request.headers.end(), trailer.begin(), trailer.end());
}

// Blanks, then decimal digits; anything after them is ignored. A value past
// the body limit reads as one more than the limit.
std::optional<size_t> readContentLength(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  size_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    value = std::min(value * 10 + static_cast<size_t>(text[i] - '0'), kMaxBrowserBodyBytes + 1);
  return value;
}

// Runs a reader, turning the stream's failures into the value.
template <typename Read>
auto failuresAsValues(Read read) -> decltype(read()) {
  try {
    return read();
  } catch (const StreamFailure& failure) {
    return failure.error();
  } catch (const std::exception& failure) {
    return StreamError::misc(failure.what());
  }
}

}  // namespace

RequestResult parseRequestHead(const std::vector<std::string>& lines) {
  if (lines.empty() || lines.front().empty()) return StreamError::closed();
  const std::string& requestLine = lines.front();
  const StreamError unreadable =
      StreamError::parse("parseRequestHead Request command line parse failure: " + requestLine);
  const std::vector<std::string> parts = splitWords(requestLine);
  if (parts.size() < 2) return unreadable;
  auto uri = parseUriReference(escapeTarget(parts[1]));
  if (!uri) return unreadable;
  Request request{parts[0], std::move(*uri), {}, {}};
  if (parts.size() >= 3 && parts[2] != "HTTP/1.1") request.headers.emplace_back("X-HTTP-Version", parts[2]);
  const Headers parsed =
      parseHeaderLines(std::vector<std::string>(lines.begin() + 1, lines.end()), browserHeaderName);
  request.headers.insert(request.headers.end(), parsed.begin(), parsed.end());
  return request;
}

StreamError bodyTooLarge() { return StreamError::parse("receiveHTTP Body too large"); }

StreamError bodyRefused() { return StreamError::parse("receiveHTTP No room for the body"); }

RequestResult receiveRequestHead(ConnFunctionsBundle& conn) {
  return failuresAsValues([&]() -> RequestResult {
    std::string first;
    size_t skipped = 0;
    do {
      first = conn.connReadLine();
      skipped += first.size();
      if (skipped > kMaxHeadBytes) return StreamError::parse("receiveHTTP Request head too large");
    } while (isLineEnd(first));
    std::vector<std::string> lines{first};
    if (!first.empty()) lines = readLinesToEnd(conn, std::move(lines), first.size());
    return parseRequestHead(lines);
  });
}

std::optional<StreamError> receiveRequestBody(ConnFunctionsBundle& conn, Request& request, const BodyRoom& room) {
  return failuresAsValues([&]() -> std::optional<StreamError> {
    if (auto coding = findHeader(request.headers, "Transfer-Encoding")) {
      if (trimmedLower(*coding) != "chunked") return StreamError::parse("receiveHTTP Unknown Transfer-Encoding");
      readChunkedBody(conn, request, room);
    } else if (auto lengthText = findHeader(request.headers, "Content-Length")) {
      const auto length = readContentLength(*lengthText);
      if (!length) return StreamError::parse("unrecognized Content-Length value " + *lengthText);
      if (*length > kMaxBrowserBodyBytes) return bodyTooLarge();
      // Room for all of it at once, touched only as it arrives.
      request.body.reserve(*length);
      appendBody(conn, request.body, *length, room);
    }
    return std::nullopt;
  });
}

RequestResult receiveHTTP(ConnFunctionsBundle& conn) {
  RequestResult read = receiveRequestHead(conn);
  if (auto* request = std::get_if<Request>(&read))
    if (std::optional<StreamError> error = receiveRequestBody(conn, *request)) return *error;
  return read;
}

void writeHTTPresponse(ConnFunctionsBundle& conn, Response response) {
  const auto version = findHeader(response.headers, "X-HTTP-Version");
  std::string code = std::to_string(response.code);
  code.insert(0, code.size() < 3 ? 3 - code.size() : 0, '0');
  std::string head = version.value_or("HTTP/1.1") + " " + code + " " + response.reason + "\r\n";
  for (const Header& h : response.headers)
    if (h.first != "X-HTTP-Version") head.append(h.first).append(": ").append(h.second).append("\r\n");
  head += "\r\n";
  try {
    conn.connWriteBlock(std::move(head));
    conn.connWriteBlock(std::move(response.body));
    conn.connFlush();
  } catch (...) {
    // The browser went away; nothing is left to tell it.
  }
}

void closeHandleStream(ConnFunctionsBundle& conn) {
  try {
    conn.connCloseAfterReply(kCloseLingerLimit);
  } catch (...) {
  }
}

void closeAtOnce(ConnFunctionsBundle& conn) {
  try {
    conn.connClose();
  } catch (...) {
  }
}

}  // namespace tarnwick
