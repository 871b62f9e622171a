// Plain TCP: an owned socket, connecting with a time limit, and the
// connection over a connected or accepted socket.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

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

// Looks the host up (IPv4) and connects to the first address that answers.
// The host's addresses share one limit: timeout from the start, cut to the
// deadline (the lookup itself is not bounded). Failures are NetworkError:
// "openTCPConnection: host lookup failure for \"h\"", "openTCPConnection:
// no addresses in host entry for \"h\"", "openTCPConnection: connect to
// \"h\" port n timed out after s seconds", the deadline's failure
// (throwDeadlinePassed), or the connect failure with the system's text.
Socket openTCPConnection(const std::string& host, int port, std::chrono::seconds timeout,
                         const Deadline& deadline = {});

// Puts the time limit on every later blocking send and receive of the socket.
void setSocketTimeouts(const Socket& socket, std::chrono::seconds timeout);

// Waits until the socket is ready for events (POLLIN or POLLOUT; an error
// or a hang-up counts as ready), at most timeout and never past the
// deadline. Running out fails with throwTimeout or, when the deadline was
// the nearer end, throwDeadlinePassed; `what` and peerName are for the texts.
void waitForSocket(const Socket& socket, short events, std::chrono::seconds timeout, const Deadline& deadline,
                   const std::string& what, const std::string& peerName);

// Reads and drops what has arrived on the socket, without waiting, at most
// limit bytes: so that closing it after a reply does not reset the
// connection over unread input.
void discardPendingInput(const Socket& socket, size_t limit);

// throwDeadlinePassed when the deadline has passed; NetworkError what +
// ": the exchange with " + peer + " was cancelled" when it was cancelled.
void checkDeadline(const Deadline& deadline, const std::string& what, const std::string& peerName);

// A connection over a plain socket. Every send and receive waits at most
// the time limit and never past the deadline (default: none), and fails
// with NetworkError naming the peer when it would. A cancel of the
// deadline shuts the socket down and fails the next wait.
class TcpConn final : public BufferedConn {
 public:
  // peerName names the other end in failure texts.
  TcpConn(Socket socket, std::chrono::seconds timeout, std::string peerName, const Deadline& deadline = {});
  ~TcpConn() override { closeOnce(); }

  // The descriptor, for a TLS session that takes over the connection.
  const Socket& socket() const { return socket_; }
  // Gives up the socket without closing it.
  Socket releaseSocket() {
    attached_.release();
    return std::move(socket_);
  }

  void connSetDeadline(const Deadline& deadline) override { deadline_ = deadline; }
  void connCloseAfterReply(std::chrono::milliseconds limit) override;
  bool connPeerGone() const override;

 protected:
  std::string receivePiece() override;
  std::optional<size_t> receiveInto(char* into, size_t room) override;
  void sendAll(const std::string& bytes) override;
  void sendBlocks(const std::vector<std::string>& blocks) override;
  void closeTransport() override;

 private:
  void sendViews(std::vector<std::string_view> views);

  Socket socket_;
  std::chrono::seconds timeout_;
  std::string peerName_;
  Deadline deadline_;
  CancelAttachment attached_;  // after socket_: released before it closes
};

// The NetworkError for a peer that stayed silent past the time limit:
// what + ": no answer from " + peer + " within n seconds
// (TARNWICK_NETWORK_TIMEOUT)".
[[noreturn]] void throwTimeout(const std::string& what, const std::string& peerName, std::chrono::seconds timeout);

// The NetworkError for an exchange that ran past its deadline:
// what + ": the exchange with " + peer + " did not end within n seconds",
// then " (" + the deadline's setting + ")" when it has one (by default
// TARNWICK_EXCHANGE_TIMEOUT).
[[noreturn]] void throwDeadlinePassed(const std::string& what, const std::string& peerName, const Deadline& deadline);

}  // namespace tarnwick
