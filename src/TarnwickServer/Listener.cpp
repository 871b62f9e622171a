#include "TarnwickServer/Listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "Brelm/UtilTypes.h"
#include "Util/PrintedNotation.h"

namespace tarnwick {
namespace {

constexpr int kBacklog = 128;
constexpr std::chrono::milliseconds kAcceptRetryPause{100};
constexpr std::chrono::seconds kAcceptWarningInterval{1};

}  // namespace

int portFromSetting(const std::optional<std::string>& value) {
  if (!value) return kDefaultPort;
  const std::optional<int64_t> port = read_or_nothing<int64_t>(*value);
  if (!port || *port < 0 || *port > 65535)
    throw InternalError("Invalid port number in TARNWICK_PORT: " + quoteText(*value));
  return static_cast<int>(*port);
}

Listener::Listener(int port) : socket_(newTCPSocket()) {
  auto fail = [port](int error) {
    std::string text = "cannot listen on 127.0.0.1 port " + std::to_string(port) + ": " + std::strerror(error);
    if (error == EADDRINUSE) text += " (another program uses this port; choose another with TARNWICK_PORT)";
    throw NetworkError(text);
  };
  const int on = 1;
  if (setsockopt(socket_.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(socket_.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail(errno);
  if (listen(socket_.fd(), kBacklog) != 0) fail(errno);
  socklen_t length = sizeof address;
  if (getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) fail(errno);
  port_ = ntohs(address.sin_port);
}

std::variant<Socket, int> Listener::acceptOnce() const {
  const int fd = accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return errno;
  return Socket(fd);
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
    if (!warnings.lastPrinted || now - *warnings.lastPrinted >= kAcceptWarningInterval) {
      console.printLine(std::string("WARNING: accept failed: ") + std::strerror(error) + "; trying again");
      warnings.lastPrinted = now;
    }
    clock.sleepFor(kAcceptRetryPause);
  }
}

}  // namespace tarnwick
