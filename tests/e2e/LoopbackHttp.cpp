/*
 * Opens a TCP connection, sends one request over it and hands back the parsed response, turning a
 * StreamError result into an exception that names the method, path and port.
 */
#include "e2e/LoopbackHttp.h"

#include <stdexcept>
#include <variant>

#include "Brelm/HttpLowlevel/TcpConn.h"
#include "Util/Console.h"

namespace tarnwick::testing {

Response loopbackExchange(int port, const std::string& method, const std::string& path,
                          const std::optional<std::string>& body, const std::string& contentType,
                          std::chrono::seconds limit) {
  TcpConn conn(openTCPConnection("127.0.0.1", port, limit), limit, "127.0.0.1:" + std::to_string(port));
  Request request;
  request.method = method;
  request.uri.path = path;
  request.headers = {{"Host", "127.0.0.1:" + std::to_string(port)}};
  if (body) {
    request.headers.push_back({"Content-Type", contentType});
    // The length counts bytes: a body of "{}" gives 2. A body that is present but empty still gets
    // both headers, with length 0, while an absent one gets neither.
    request.headers.push_back({"Content-Length", std::to_string(body->size())});
    request.body = *body;
  }
  CapturingConsole console;
  ExchangeResult result = sendHTTP(conn, request, HttpVariant::PlainRules, console);
  if (const StreamError* error = std::get_if<StreamError>(&result))
    throw std::runtime_error(method + " " + path + " on port " + std::to_string(port) + ": " +
                             printStreamError(*error));
  return std::get<Response>(std::move(result));
}

}  // namespace tarnwick::testing
