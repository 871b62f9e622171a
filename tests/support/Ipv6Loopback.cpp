/*
 * Opens stream sockets on ::1 for both ends of a test connection. The listening side hands a
 * failure back as an errno value, so that a caller can act on a refused port, while the other
 * functions throw. After listening on port 0, boundPort is the way to learn which port the system
 * chose.
 */
#include "support/Ipv6Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

namespace tarnwick::testing {
namespace {

sockaddr_in6 loopbackAddress(int port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  return address;
}

}  // namespace

std::variant<Socket, int> listenOnIpv6Loopback(int port) {
  Socket socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // errno is copied into the result before the Socket is destroyed, so nothing its destructor does
  // can change the value returned.
  if (!socket.valid()) return errno;
  const sockaddr_in6 address = loopbackAddress(port);
  if (bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return errno;
  if (listen(socket.fd(), 8) != 0) return errno;
  return socket;
}

int boundPort(const Socket& socket) {
  sockaddr_in6 address{};
  socklen_t length = sizeof address;
  if (getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("getsockname failed");
  return ntohs(address.sin6_port);
}

Socket connectToIpv6(int port) {
  Socket socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in6 address = loopbackAddress(port);
  // The validity test comes first, so connect is not tried when no socket could be made.
  if (!socket.valid() || connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot connect to [::1] port " + std::to_string(port));
  return socket;
}

std::string talkToIpv6(int port, const std::string& rawRequest) {
  TcpConn conn(connectToIpv6(port), std::chrono::seconds(30), "program on ::1");
  conn.connWriteBlock(rawRequest);
  conn.connFlush();
  return conn.connGetContents();
}

}  // namespace tarnwick::testing
