// The server side toward the browser: one request read from a connection,
// one response written to it, then the connection is closed.
#pragma once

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

// Reads one whole request. Failures come back as the value: ErrorClosed
// before a request line, ErrorParse for an unreadable request line, target,
// length or transfer coding, ErrorMisc for I/O failures and time limits.
RequestResult receiveHTTP(ConnFunctionsBundle& conn);

// Writes the status line ("HTTP/1.1 " + code + " " + reason, or the value of
// an "X-HTTP-Version" header in place of "HTTP/1.1"), the headers and the
// body. No length is added: closing the connection ends the body. Write
// failures are ignored.
void writeHTTPresponse(ConnFunctionsBundle& conn, const Response& response);

// Closes the connection.
void closeHandleStream(ConnFunctionsBundle& conn);

}  // namespace tarnwick
