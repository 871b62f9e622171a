// The listening socket of the browser-side server and accepting
// connections on it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "Brelm/HttpLowlevel/TcpConn.h"
#include "Util/Clock.h"
#include "Util/Console.h"

namespace tarnwick {

// The port the proxy listens on when TARNWICK_PORT is unset.
inline constexpr int kDefaultPort = 18481;

// The listening port from the value of TARNWICK_PORT: kDefaultPort when
// unset, else the value read as an integer (read_or_nothing). A value that
// does not read, or lies outside 0 to 65535, fails with InternalError
// "Invalid port number in TARNWICK_PORT: " + the quoted value. 0 lets the
// system choose a free port.
int portFromSetting(const std::optional<std::string>& value);

// A TCP socket listening on 127.0.0.1 (address reuse on, backlog 128).
class Listener {
 public:
  // Binds and listens. Any failure closes the socket and fails with
  // NetworkError "cannot listen on 127.0.0.1 port " + port + ": " + the
  // system's text; a port in use adds a hint to choose another with
  // TARNWICK_PORT.
  explicit Listener(int port);

  // The port actually bound (the chosen one when 0 was asked for).
  int port() const { return port_; }

  // One accept: the connection's socket, or the errno of the failure.
  std::variant<Socket, int> acceptOnce() const;

 private:
  Socket socket_;
  int port_ = 0;
};

// Whether an accept failure is passing (ECONNABORTED, EINTR, EMFILE,
// ENFILE, ENOBUFS, ENOMEM, EPROTO), so the loop should go on.
bool isTransientAcceptError(int error);

// When an accept warning was last printed, kept across accepts so that a
// lasting failure prints at most one warning a second.
struct AcceptWarnings {
  std::optional<Timestamp> lastPrinted;
};

// Waits for the next connection through accept. A transient failure prints
// "WARNING: accept failed: " + the system's text + "; trying again" (unless
// one was printed less than a second before on the clock), waits a short
// pause on the clock (so that running out of descriptors does not spin) and
// tries again; any other failure fails with NetworkError "accept: " + the
// system's text.
Socket acceptConnection(const std::function<std::variant<Socket, int>()>& accept, Console& console, Clock& clock,
                        AcceptWarnings& warnings);

}  // namespace tarnwick
