#include "Brelm/HttpLowlevel/TcpConn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "Brelm/UtilTypes.h"

namespace tarnwick {
namespace {

std::string systemError(int error) { return std::strerror(error); }

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// Connects a non-blocking socket and waits for the outcome at most timeout.
void connectWithin(const Socket& socket, const sockaddr* address, socklen_t length, std::chrono::seconds timeout,
                   const std::string& target) {
  const int flags = fcntl(socket.fd(), F_GETFL, 0);
  if (flags < 0 || fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) < 0)
    throw NetworkError("openTCPConnection: " + systemError(errno));
  if (connect(socket.fd(), address, length) != 0) {
    if (errno != EINPROGRESS) throw NetworkError("openTCPConnection: connect to " + target + ": " + systemError(errno));
    pollfd waiter{socket.fd(), POLLOUT, 0};
    // poll takes an int of milliseconds: a limit beyond that range is cut
    // to the largest wait, never turned into an endless one.
    const auto limit = std::min<std::chrono::milliseconds::rep>(std::chrono::milliseconds(timeout).count(), INT_MAX);
    int ready;
    do {
      ready = poll(&waiter, 1, static_cast<int>(limit));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0)
      throw NetworkError("openTCPConnection: connect to " + target + " timed out after " +
                         std::to_string(timeout.count()) + " seconds");
    int error = 0;
    socklen_t size = sizeof error;
    if (ready < 0) error = errno;
    else if (getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) throw NetworkError("openTCPConnection: connect to " + target + ": " + systemError(error));
  }
  if (fcntl(socket.fd(), F_SETFL, flags) < 0) throw NetworkError("openTCPConnection: " + systemError(errno));
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void Socket::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Socket newTCPSocket() {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!socket.valid()) throw NetworkError("newTCPSocket: " + systemError(errno));
  const int on = 1;
  if (setsockopt(socket.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
    throw NetworkError("newTCPSocket: " + systemError(errno));
  return socket;
}

void setSocketTimeouts(const Socket& socket, std::chrono::seconds timeout) {
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count());
  if (setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
    throw NetworkError("setsockopt: " + systemError(errno));
}

Socket openTCPConnection(const std::string& host, int port, std::chrono::seconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  std::unique_ptr<addrinfo, AddrInfoDeleter> owner(found);
  if (status == EAI_NODATA || (status == 0 && found == nullptr))
    throw NetworkError("openTCPConnection: no addresses in host entry for \"" + host + "\"");
  if (status != 0) throw NetworkError("openTCPConnection: host lookup failure for \"" + host + "\"");
  const std::string target = "\"" + host + "\" port " + std::to_string(port);
  std::exception_ptr lastFailure;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    sockaddr_in address{};
    std::memcpy(&address, entry->ai_addr, sizeof address);
    address.sin_port = htons(static_cast<uint16_t>(port));
    try {
      Socket socket = newTCPSocket();
      connectWithin(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address, timeout, target);
      setSocketTimeouts(socket, timeout);
      return socket;
    } catch (...) {
      lastFailure = std::current_exception();
    }
  }
  std::rethrow_exception(lastFailure);
}

[[noreturn]] void throwTimeout(const std::string& what, const std::string& peerName, std::chrono::seconds timeout) {
  throw NetworkError(what + ": no answer from " + peerName + " within " + std::to_string(timeout.count()) +
                     " seconds (TARNWICK_NETWORK_TIMEOUT)");
}

TcpConn::TcpConn(Socket socket, std::chrono::seconds timeout, std::string peerName)
    : socket_(std::move(socket)), timeout_(timeout), peerName_(std::move(peerName)) {
  setSocketTimeouts(socket_, timeout_);
}

std::string TcpConn::receivePiece() {
  char buffer[16384];
  for (;;) {
    const ssize_t got = recv(socket_.fd(), buffer, sizeof buffer, 0);
    if (got >= 0) return std::string(buffer, static_cast<size_t>(got));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) throwTimeout("receive", peerName_, timeout_);
    if (errno == ECONNRESET) throw StreamFailure(StreamError::reset());
    throw StreamFailure(StreamError::misc("recv: " + systemError(errno)));
  }
}

void TcpConn::sendAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent = send(socket_.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent >= 0) {
      done += static_cast<size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) throwTimeout("send", peerName_, timeout_);
    if (errno == ECONNRESET || errno == EPIPE) throw StreamFailure(StreamError::reset());
    throw StreamFailure(StreamError::misc("send: " + systemError(errno)));
  }
}

void TcpConn::closeTransport() {
  if (socket_.valid()) shutdown(socket_.fd(), SHUT_RDWR);
  socket_.reset();
}

}  // namespace tarnwick
