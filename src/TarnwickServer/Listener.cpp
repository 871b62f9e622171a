#include "TarnwickServer/Listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "Util/PrintedNotation.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

constexpr int kBacklog = 128;
// The first try counts too: with port 0, the eighth clash on ::1 in a row is the one that fails.
constexpr int kSharedPortTries = 8;
constexpr std::chrono::milliseconds kAcceptRetryPause{100};
constexpr std::chrono::seconds kAcceptWarningInterval{1};

[[noreturn]] void failToListen(const std::string& address, int port, int error) {
  std::string text = "cannot listen on " + address + " port " + std::to_string(port) + ": " + std::strerror(error);
  if (error == EADDRINUSE) text += " (another program uses this port; choose another with TARNWICK_PORT)";
  throw NetworkError(text);
}

// A stream socket of the family listening on its loopback address at the
// port, non-blocking (acceptOnce waits in poll), or the errno of the step
// that failed.
std::variant<Socket, int> listenOnLoopback(int family, int port) {
  // Each early return below copies errno into the result before this local Socket is destroyed, so
  // closing the descriptor cannot overwrite the reported error.
  Socket socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!socket.valid()) return errno;
  const int on = 1;
  // SO_REUSEADDR lets a restarted server bind its port while old connections on it are still in
  // TIME_WAIT.
  if (setsockopt(socket.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return errno;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    if (setsockopt(socket.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) return errno;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v4;
  }
  if (bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return errno;
  if (listen(socket.fd(), kBacklog) != 0) return errno;
  return socket;
}

// Reads the address as sockaddr_in, so it fits the IPv4 socket alone. On -1, errno still tells the
// caller why.
int boundPort(const Socket& socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

// The system has no IPv6, or no ::1.
bool isIpv6Missing(int error) { return error == EAFNOSUPPORT || error == EADDRNOTAVAIL; }

}  // namespace

int portFromSetting(const std::optional<std::string>& value) {
  if (!value) return kDefaultPort;
  const std::optional<int64_t> port = read_or_nothing<int64_t>(*value);
  // The range is checked while the value is 64 bits wide: 65536 is refused here, whereas the cast
  // to uint16_t in listenOnLoopback would turn it into 0, a port of the system's choice.
  if (!port || *port < 0 || *port > 65535)
    throw InternalError("Invalid port number in TARNWICK_PORT: " + quoteText(*value));
  return static_cast<int>(*port);
}

Listener::Listener(int port) {
  for (int attempt = 1;; ++attempt) {
    // On a retry the previous IPv4 socket is still held in ipv4_ while this one is bound, so the
    // system picks a different port from the one that just clashed.
    std::variant<Socket, int> ipv4 = listenOnLoopback(AF_INET, port);
    if (const int* error = std::get_if<int>(&ipv4)) failToListen("127.0.0.1", port, *error);
    ipv4_ = std::move(std::get<Socket>(ipv4));
    port_ = boundPort(ipv4_);
    if (port_ < 0) failToListen("127.0.0.1", port, errno);
    // Takes port_, not port: with port 0 the system would otherwise choose an unrelated port for
    // ::1.
    std::variant<Socket, int> ipv6 = listenOnLoopback(AF_INET6, port_);
    if (Socket* socket = std::get_if<Socket>(&ipv6)) {
      ipv6_ = std::move(*socket);
      return;
    }
    const int error = std::get<int>(ipv6);
    // Leaves ipv6_ without a descriptor, which listensOnIpv6 reports and acceptOnce's poll
    // tolerates.
    if (isIpv6Missing(error)) return;
    // A port the system chose for 127.0.0.1 may be held on ::1: choose again.
    if (error != EADDRINUSE || port != 0 || attempt == kSharedPortTries) failToListen("[::1]", port_, error);
  }
}

std::string Listener::browserAddress() const {
  return (listensOnIpv6() ? "http://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + "/";
}

std::vector<std::string> Listener::addresses() const {
  std::vector<std::string> out{"http://127.0.0.1:" + std::to_string(port_) + "/"};
  if (listensOnIpv6()) out.push_back("http://[::1]:" + std::to_string(port_) + "/");
  return out;
}

std::variant<Socket, int> Listener::acceptOnce() const {
  pollfd waiters[2] = {{ipv4_.fd(), POLLIN, 0}, {ipv6_.fd(), POLLIN, 0}};  // poll skips a descriptor of -1
  for (;;) {
    if (poll(waiters, 2, -1) < 0) return errno;
    for (const pollfd& waiter : waiters) {
      if (waiter.revents == 0) continue;
      // SOCK_NONBLOCK is not passed, so the accepted socket blocks on reads and writes although
      // the listening one does not.
      const int fd = accept4(waiter.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return Socket(fd);
      // Another accept took it, or the browser gave up: wait again.
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    }
  }
}

bool isTransientAcceptError(int error) {
  switch (error) {
    case ECONNABORTED:
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

Socket acceptConnection(const std::function<std::variant<Socket, int>()>& accept, Console& console, Clock& clock,
                        AcceptWarnings& warnings) {
  for (;;) {
    std::variant<Socket, int> result = accept();
    if (auto* socket = std::get_if<Socket>(&result)) return std::move(*socket);
    const int error = std::get<int>(result);
    if (!isTransientAcceptError(error)) throw NetworkError(std::string("accept: ") + std::strerror(error));
    const Timestamp now = clock.now();
    // The first failure prints at once. With a pause of 100 ms between tries, a lasting one is
    // retried about ten times for each further warning.
    if (!warnings.lastPrinted || now - *warnings.lastPrinted >= kAcceptWarningInterval) {
      console.printLine(std::string("WARNING: accept failed: ") + std::strerror(error) + "; trying again");
      warnings.lastPrinted = now;
    }
    clock.sleepFor(kAcceptRetryPause);
  }
}

}  // namespace tarnwick
