// The server side toward the browser: one request read from a connection,
// one response written to it, then the connection is closed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Brelm/HttpLowlevel/Connection.h"
#include "Brelm/HttpLowlevel/Message.h"

namespace tarnwick {

using RequestResult = std::variant<Request, StreamError>;

// Parses the head lines of a browser request (request line first, each
// line with its terminator) into method, URI reference and headers; the
// body is left empty. Before parsing, every byte of the target that a URI
// may not hold as it is (RFC 3986; square brackets too), a "%" that starts
// no escape and every "#" after the first are percent-encoded (upper-case
// hexadecimal); valid escapes and all other characters stay byte for byte.
// A protocol version other than "HTTP/1.1" is kept as a first header
// "X-HTTP-Version".
RequestResult parseRequestHead(const std::vector<std::string>& lines);

// The largest request body the proxy takes from a browser, framing of a
// chunked body included.
inline constexpr size_t kMaxBrowserBodyBytes = size_t{16} << 20;

// The failure of a body over kMaxBrowserBodyBytes: ErrorParse "receiveHTTP
// Body too large".
StreamError bodyTooLarge();

// Reads the head of one request (request line and headers) and leaves the
// body unread, so that a request can be refused before its body is taken.
// Failures as for receiveHTTP.
RequestResult receiveRequestHead(ConnFunctionsBundle& conn);

// Asked before each piece of a body is read (at most 1 MiB), with the bytes
// the body holds once that piece is in: whether they may be held.
using BodyRoom = std::function<bool(size_t bodyBytes)>;

// The failure of a body that its BodyRoom refused: ErrorParse "receiveHTTP
// No room for the body".
StreamError bodyRefused();

// Reads the body the head announces into request.body: by a chunked
// Transfer-Encoding (then a "Content-Length" header with the body's length
// and the trailer headers are added), else by Content-Length, else none.
// A length over kMaxBrowserBodyBytes fails with bodyTooLarge before any of
// the body is read; a chunked body fails with it as soon as it passes the
// limit. With a room, a body it refuses fails with bodyRefused before the
// piece that would pass it is read, so the room counts the bytes that
// arrived, not those announced. Other failures as for receiveHTTP; nothing
// when the body is read.
std::optional<StreamError> receiveRequestBody(ConnFunctionsBundle& conn, Request& request,
                                              const BodyRoom& room = nullptr);

// Reads one whole request: receiveRequestHead, then receiveRequestBody.
// Failures come back as the value: ErrorClosed before a request line,
// ErrorParse for an unreadable request line, target, length or transfer
// coding and for a body over the limit, ErrorMisc for I/O failures and time
// limits.
RequestResult receiveHTTP(ConnFunctionsBundle& conn);

// Writes the status line ("HTTP/1.1 " + code + " " + reason, or the value of
// an "X-HTTP-Version" header in place of "HTTP/1.1"), the headers and the
// body, as one send: the head and the body go out together, and the body
// is handed on as it is, not copied. No length is added: closing the
// connection ends the body. Write failures are ignored.
void writeHTTPresponse(ConnFunctionsBundle& conn, Response response);

// How long closing waits for the browser to close its side too, reading
// and dropping what it still sends (connCloseAfterReply).
inline constexpr std::chrono::milliseconds kCloseLingerLimit{1000};

// Closes the connection after the reply: the browser gets the end of the
// reply, not a reset over what it sent and was not read (a refused body).
void closeHandleStream(ConnFunctionsBundle& conn);

// Closes the connection at once after the reply to a request that was read
// to its end: nothing the browser sent is left unread, so the close itself
// ends the reply.
void closeAtOnce(ConnFunctionsBundle& conn);

}  // namespace tarnwick
