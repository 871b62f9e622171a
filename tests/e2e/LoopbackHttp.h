// One HTTP/1.1 exchange with a server of the test on 127.0.0.1, over the
// program's own HTTP engine: for JSON commands to the browser driver and
// for the proxy's own pages.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "Brelm/HttpLowlevel/Message.h"

namespace tarnwick::testing {

// Sends method and path (origin form) to 127.0.0.1:port on a connection of
// its own, with Host and, when a body is given, that content type and its
// length; reads the whole answer. Every connect, read and write waits at
// most `limit`. A broken answer or a refused connection throws (the
// StreamError's printed form, or the engine's NetworkError).
Response loopbackExchange(int port, const std::string& method, const std::string& path,
                          const std::optional<std::string>& body = std::nullopt,
                          const std::string& contentType = "application/json; charset=utf-8",
                          std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace tarnwick::testing
