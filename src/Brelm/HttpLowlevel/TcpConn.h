// Plain TCP: an owned socket, connecting with a time limit, and the
// connection over a connected or accepted socket.
#pragma once

#include <chrono>
#include <string>

#include "Brelm/HttpLowlevel/Connection.h"

namespace tarnwick {

// An owned socket descriptor, closed on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// A new IPv4 stream socket with keep-alive on.
Socket newTCPSocket();

// Looks the host up (IPv4) and connects to the first address that answers
// within the time limit. Failures are NetworkError: "openTCPConnection: host
// lookup failure for \"h\"", "openTCPConnection: no addresses in host entry
// for \"h\"", or the connect failure with the system's text.
Socket openTCPConnection(const std::string& host, int port, std::chrono::seconds timeout);

// Puts the time limit on every later send and receive of the socket.
void setSocketTimeouts(const Socket& socket, std::chrono::seconds timeout);

// A connection over a plain socket. A receive that waits longer than the
// time limit fails with NetworkError naming the peer.
class TcpConn final : public BufferedConn {
 public:
  // peerName names the other end in failure texts.
  TcpConn(Socket socket, std::chrono::seconds timeout, std::string peerName);
  ~TcpConn() override { closeOnce(); }

  // The descriptor, for a TLS session that takes over the connection.
  const Socket& socket() const { return socket_; }
  // Gives up the socket without closing it.
  Socket releaseSocket() { return std::move(socket_); }

 protected:
  std::string receivePiece() override;
  void sendAll(const std::string& bytes) override;
  void closeTransport() override;

 private:
  Socket socket_;
  std::chrono::seconds timeout_;
  std::string peerName_;
};

// The NetworkError for a peer that stayed silent past the time limit.
[[noreturn]] void throwTimeout(const std::string& what, const std::string& peerName, std::chrono::seconds timeout);

}  // namespace tarnwick
