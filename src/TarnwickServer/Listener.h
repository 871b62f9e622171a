// The listening socket of the browser-side server and accepting
// connections on it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

// The listening sockets of the proxy: one port on both loopback addresses,
// 127.0.0.1 and ::1 (IPv6 only), so that whichever of them the browser
// takes for "localhost" reaches this program and no other local program can
// take that address and port. Where the machine has no IPv6, 127.0.0.1
// alone. Address reuse on, backlog 128.
class Listener {
 public:
  // Binds and listens on both addresses. With port 0 the system chooses a
  // port for 127.0.0.1 and ::1 takes the same one (chosen again a few times
  // when ::1 holds it already). Any failure closes the sockets and fails
  // with NetworkError "cannot listen on " + address + " port " + port +
  // ": " + the system's text; a port in use adds a hint to choose another
  // with TARNWICK_PORT.
  explicit Listener(int port);

  // The port actually bound (the chosen one when 0 was asked for).
  int port() const { return port_; }

  // Whether ::1 is listened on too.
  bool listensOnIpv6() const { return ipv6_.valid(); }

  // The address the browser is opened at: "http://localhost:<port>/" when
  // both loopbacks are listened on, else "http://127.0.0.1:<port>/".
  std::string browserAddress() const;

  // Every address listened on: "http://127.0.0.1:<port>/", then
  // "http://[::1]:<port>/" when IPv6 is there.
  std::vector<std::string> addresses() const;

  // Waits until either socket has a connection and accepts it: the
  // connection's socket, or the errno of the failure (of the wait or of
  // the accept; EINTR when a signal handler interrupted the wait).
  std::variant<Socket, int> acceptOnce() const;

 private:
  Socket ipv4_;
  Socket ipv6_;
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
