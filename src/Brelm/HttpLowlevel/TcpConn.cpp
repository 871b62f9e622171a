/*
 * Opens IPv4 sockets and moves bytes over them without ever blocking inside a send or receive. A
 * connect or transfer that cannot proceed goes through pollUntil, which waits towards an end
 * computed by waitEnd from the time limit and the deadline. openTCPConnection tries the host's
 * addresses and yields a connected socket; TcpConn takes it over, checks the deadline before each
 * system call and waits only when the kernel has nothing to offer. Failed waits surface as
 * NetworkError, failed transfers as StreamFailure. The cancel attachment must let go of a
 * descriptor before it is closed.
 */
#include "Brelm/HttpLowlevel/TcpConn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

std::string systemError(int error) { return std::strerror(error); }

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

using WaitClock = Deadline::Clock;

// Polls until the descriptor is ready for events or `end` comes; false when
// end came first. An interrupted poll goes on with the time that is left.
bool pollUntil(int fd, short events, WaitClock::time_point end) {
  for (;;) {
    // Rounding up matters: with 0.4 ms left, rounding down would give poll a timeout of 0 and this
    // loop would spin until the end came. A negative rest is clamped to 0, so even a wait that
    // starts too late still looks at the socket once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - WaitClock::now()).count();
    pollfd waiter{fd, events, 0};
    // poll takes an int of milliseconds: a longer wait is made of several.
    const int ready = poll(&waiter, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
    if (ready > 0) return true;
    // A poll that returns 0 before the end was only one slice of a wait longer than INT_MAX
    // milliseconds, so the loop starts the next slice.
    if (ready == 0 && WaitClock::now() >= end) return false;
    if (ready < 0 && errno != EINTR) throw NetworkError("poll: " + systemError(errno));
  }
}

// The end of one wait: timeout from now, or the deadline when that is nearer.
struct WaitEnd {
  WaitClock::time_point end;
  // Which limit set the end, so that the failure text can name the right one.
  bool byDeadline;
};

WaitEnd waitEnd(std::chrono::seconds timeout, const Deadline& deadline) {
  const WaitClock::time_point own = WaitClock::now() + timeout;
  // With a timeout of 30 s and a deadline 10 s away, the result is the deadline's end and true;
  // with the deadline 50 s away, it is 30 s from now and false. A tie counts as the deadline's.
  if (!deadline.endless() && deadline.end() <= own) return {deadline.end(), true};
  return {own, false};
}

// Connects a non-blocking socket and waits for the outcome until limit.
void connectWithin(const Socket& socket, const sockaddr* address, socklen_t length, const WaitEnd& limit,
                   std::chrono::seconds timeout, const Deadline& deadline, const std::string& target) {
  // The socket is non-blocking only while it connects. The old flags are put back on success; on a
  // failure they stay changed, which does no harm because the caller's Socket closes the
  // descriptor as the exception passes.
  const int flags = fcntl(socket.fd(), F_GETFL, 0);
  if (flags < 0 || fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) < 0)
    throw NetworkError("openTCPConnection: " + systemError(errno));
  // A connect that succeeds at once skips the wait. EINPROGRESS means the handshake has begun and
  // its outcome will be announced by the socket becoming writable.
  if (connect(socket.fd(), address, length) != 0) {
    if (errno != EINPROGRESS) throw NetworkError("openTCPConnection: connect to " + target + ": " + systemError(errno));
    if (!pollUntil(socket.fd(), POLLOUT, limit.end)) {
      if (limit.byDeadline) throwDeadlinePassed("openTCPConnection: connect", target, deadline);
      throw NetworkError("openTCPConnection: connect to " + target + " timed out after " +
                         std::to_string(timeout.count()) + " seconds");
    }
    // Writable does not mean connected: a refused connect also ends the poll. SO_ERROR holds the
    // real outcome, 0 for success, and a failing getsockopt is treated as a failed connect.
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) throw NetworkError("openTCPConnection: connect to " + target + ": " + systemError(error));
  }
  if (fcntl(socket.fd(), F_SETFL, flags) < 0) throw NetworkError("openTCPConnection: " + systemError(errno));
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a move onto itself would close the descriptor and keep nothing.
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
  // The descriptor is owned from the start, so the throws below close it. SOCK_CLOEXEC keeps it
  // out of programs that this process executes.
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!socket.valid()) throw NetworkError("newTCPSocket: " + systemError(errno));
  const int on = 1;
  if (setsockopt(socket.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
    throw NetworkError("newTCPSocket: " + systemError(errno));
  return socket;
}

// These limits affect blocking calls only. TcpConn passes MSG_DONTWAIT and waits by poll instead,
// so they matter to code that uses the descriptor in blocking mode. To the kernel a timeout of 0
// means no limit.
void setSocketTimeouts(const Socket& socket, std::chrono::seconds timeout) {
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count());
  if (setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
    throw NetworkError("setsockopt: " + systemError(errno));
}

Socket openTCPConnection(const std::string& host, int port, std::chrono::seconds timeout, const Deadline& deadline) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  // Owns the list before the status is looked at, so every way out frees it; a null list is left
  // alone.
  std::unique_ptr<addrinfo, AddrInfoDeleter> owner(found);
  if (status == EAI_NODATA || (status == 0 && found == nullptr))
    throw NetworkError("openTCPConnection: no addresses in host entry for \"" + host + "\"");
  if (status != 0) throw NetworkError("openTCPConnection: host lookup failure for \"" + host + "\"");
  const std::string target = "\"" + host + "\" port " + std::to_string(port);
  // One limit for all addresses: a host with many silent ones cannot
  // multiply it.
  const WaitEnd limit = waitEnd(timeout, deadline);
  std::exception_ptr lastFailure;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    sockaddr_in address{};
    // The hints allow only AF_INET, so each entry holds a sockaddr_in. No service was given to the
    // lookup, so the port is filled in here, in network byte order.
    std::memcpy(&address, entry->ai_addr, sizeof address);
    address.sin_port = htons(static_cast<uint16_t>(port));
    try {
      Socket socket = newTCPSocket();
      // A cancel during the connect ends it; the connection attaches the
      // socket again for the exchange.
      const CancelAttachment attached(deadline, socket.fd());
      connectWithin(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address, limit, timeout, deadline,
                    target);
      setSocketTimeouts(socket, timeout);
      return socket;
    } catch (...) {
      // A failed address is remembered and the next one tried. Once the shared limit has run out,
      // the remaining addresses still get an attempt, but one that does not wait.
      lastFailure = std::current_exception();
    }
  }
  // The list was checked to hold at least one entry, so reaching this point means a failure was
  // stored. Only the last address's failure is reported.
  std::rethrow_exception(lastFailure);
}

[[noreturn]] void throwTimeout(const std::string& what, const std::string& peerName, std::chrono::seconds timeout) {
  throw NetworkError(what + ": no answer from " + peerName + " within " + std::to_string(timeout.count()) +
                     " seconds (TARNWICK_NETWORK_TIMEOUT)");
}

[[noreturn]] void throwDeadlinePassed(const std::string& what, const std::string& peerName, const Deadline& deadline) {
  const std::string setting = deadline.setting().empty() ? "" : " (" + std::string(deadline.setting()) + ")";
  throw NetworkError(what + ": the exchange with " + peerName + " did not end within " +
                     std::to_string(deadline.limit().count()) + " seconds" + setting);
}

void waitForSocket(const Socket& socket, short events, std::chrono::seconds timeout, const Deadline& deadline,
                   const std::string& what, const std::string& peerName) {
  // The timeout starts afresh with each call, while the deadline stays put. With a 30 s timeout, a
  // peer that sends one byte every 20 s never exceeds the timeout, and only the deadline ends the
  // exchange.
  const WaitEnd limit = waitEnd(timeout, deadline);
  if (pollUntil(socket.fd(), events, limit.end)) return;
  if (limit.byDeadline) throwDeadlinePassed(what, peerName, deadline);
  throwTimeout(what, peerName, timeout);
}

void checkDeadline(const Deadline& deadline, const std::string& what, const std::string& peerName) {
  // Cancellation is tested first, so an exchange that is both cancelled and late is reported as
  // cancelled.
  if (deadline.cancelled()) throw NetworkError(what + ": the exchange with " + peerName + " was cancelled");
  if (deadline.passed()) throwDeadlinePassed(what, peerName, deadline);
}

// Members are initialised in the order of their declaration: attached_ reads socket_ and
// deadline_, so it has to stay declared after both.
TcpConn::TcpConn(Socket socket, std::chrono::seconds timeout, std::string peerName, const Deadline& deadline)
    : socket_(std::move(socket)),
      timeout_(timeout),
      peerName_(std::move(peerName)),
      deadline_(deadline),
      attached_(deadline_, socket_.fd()) {}

// Sends and receives never block: each waits in waitForSocket, so that both
// limits hold however the peer paces its bytes.
std::string TcpConn::receivePiece() {
  char buffer[16384];
  // At the end of the stream receiveInto gives 0, which makes the empty piece that tells the
  // readers so.
  return std::string(buffer, *receiveInto(buffer, sizeof buffer));
}

std::optional<size_t> TcpConn::receiveInto(char* into, size_t room) {
  for (;;) {
    // Checked on every pass, because a peer whose bytes are always ready would never lead to a
    // wait, and the deadline would go unnoticed.
    checkDeadline(deadline_, "receive", peerName_);
    const ssize_t got = recv(socket_.fd(), into, room, MSG_DONTWAIT);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitForSocket(socket_, POLLIN, timeout_, deadline_, "receive", peerName_);
      continue;
    }
    if (errno == ECONNRESET) throw StreamFailure(StreamError::reset());
    throw StreamFailure(StreamError::misc("recv: " + systemError(errno)));
  }
}

// The views point into the caller's bytes, which must stay unchanged until the send returns;
// nothing is copied.
void TcpConn::sendAll(const std::string& bytes) { sendViews({bytes}); }

void TcpConn::sendBlocks(const std::vector<std::string>& blocks) {
  sendViews(std::vector<std::string_view>(blocks.begin(), blocks.end()));
}

// One sendmsg gathers what is left of every block, so a head and a body
// leave together without being joined first.
void TcpConn::sendViews(std::vector<std::string_view> views) {
  std::vector<iovec> gather;
  for (;;) {
    gather.clear();
    // Rebuilt on each pass from what is still unsent. Empty views are left out, so an empty list
    // means that everything has gone, or that there was nothing to send.
    for (std::string_view view : views)
      if (!view.empty()) gather.push_back(iovec{const_cast<char*>(view.data()), view.size()});
    if (gather.empty()) return;
    checkDeadline(deadline_, "send", peerName_);
    msghdr message{};
    message.msg_iov = gather.data();
    // The kernel refuses more than IOV_MAX pieces in one call; the rest go on later passes.
    message.msg_iovlen = std::min<size_t>(gather.size(), IOV_MAX);
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, where SIGPIPE would otherwise
    // end the process by default.
    const ssize_t sent = sendmsg(socket_.fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      size_t left = static_cast<size_t>(sent);
      // A send may stop anywhere. With views of 100 and 5000 bytes and 1200 sent, the first loses
      // 100 and becomes empty, the second loses 1100, and 3900 bytes remain for the next pass.
      for (std::string_view& view : views) {
        const size_t taken = std::min(left, view.size());
        view.remove_prefix(taken);
        left -= taken;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitForSocket(socket_, POLLOUT, timeout_, deadline_, "send", peerName_);
      continue;
    }
    if (errno == ECONNRESET || errno == EPIPE) throw StreamFailure(StreamError::reset());
    throw StreamFailure(StreamError::misc("send: " + systemError(errno)));
  }
}

bool TcpConn::connPeerGone() const {
  if (!socket_.valid()) return true;
  char byte = 0;
  for (;;) {
    // MSG_PEEK leaves the byte in the queue, so a later receive still gets it.
    const ssize_t got = recv(socket_.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return false;   // input waits: still there
    if (got == 0) return true;   // the end of its input
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;  // a reset or another failure
  }
}

void TcpConn::connCloseAfterReply(std::chrono::milliseconds limit) {
  // Only the output is ended, so the peer sees the end of the reply and can close its own side.
  // Closing with unread input would make the kernel send a reset, which can cost the peer the
  // reply's last bytes.
  if (socket_.valid() && shutdown(socket_.fd(), SHUT_WR) == 0) {
    const WaitClock::time_point end = WaitClock::now() + limit;
    char buffer[16384];
    try {
      while (pollUntil(socket_.fd(), POLLIN, end)) {
        const ssize_t got = recv(socket_.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        // The peer's end of stream or a real failure stops the draining; a false wake-up or an
        // interruption goes back to the poll.
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
      }
    } catch (const std::exception&) {
      // poll failed: close at once
    }
  }
  connClose();
}

void discardPendingInput(const Socket& socket, size_t limit) {
  char buffer[16384];
  size_t dropped = 0;
  while (dropped < limit) {
    const ssize_t got = recv(socket.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      dropped += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // Nothing more waiting, the end of the stream and a failure are all the same here: there is no
    // more to drop.
    return;
  }
}

void TcpConn::closeTransport() {
  // Must come before the close: the system can give the freed number to another socket, and a late
  // cancel would then shut down that one.
  attached_.release();
  // The end of the output goes first: a peer whose late bytes meet the
  // closed socket gets the reply's end before the reset.
  if (socket_.valid()) shutdown(socket_.fd(), SHUT_RDWR);
  socket_.reset();
}

}  // namespace tarnwick
