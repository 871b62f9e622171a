/*
 * Loads pages over plain blocking sockets and reduces the timings to percentiles. Each load opens
 * its own connection, sends one GET and collects bytes until the peer closes; the HTTP answer is
 * not parsed, so headers and body come back as one text. timedLoad wraps that in a monotonic
 * clock.
 */
#include "Client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "Brelm/HttpLowlevel/TcpConn.h"

namespace tarnwick::bench {
namespace {

// Reads errno, so it must be called before anything else can change it.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

std::string loadPage(int port, const std::string& path, const std::string& cookie) {
  const Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) fail("socket");
  const int on = 1;
  setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("connect");
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nCookie: " + cookie + "\r\nUser-Agent: pipeline-bench\r\n\r\n";
  for (size_t sent = 0; sent < request.size();) {
    // send may take only part of the request, so the loop goes on from what was sent. MSG_NOSIGNAL
    // turns a closed peer into an error return instead of a SIGPIPE that would end the benchmark.
    const ssize_t n = send(socket.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EINTR) fail("send");
    if (n > 0) sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // A reset counts as the end of the answer: what arrived before it is returned, so a caller
      // who needs a whole page must check the text.
      if (errno == ECONNRESET) break;
      fail("recv");
    }
    answer.append(buffer, static_cast<size_t>(n));
  }
  return answer;
}

TimedLoad timedLoad(int port, const std::string& path, const std::string& cookie) {
  const auto start = std::chrono::steady_clock::now();
  std::string answer = loadPage(port, path, cookie);
  return TimedLoad{std::chrono::steady_clock::now() - start, std::move(answer)};
}

// Takes a copy because it sorts. With 10 samples, fraction 0.9 gives rank 9 and so index 8; with
// 4, fraction 0.5 gives the lower middle one. Fraction 0 gives the smallest, and no samples give
// 0.
double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const double rank = std::ceil(fraction * static_cast<double>(samples.size()));
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return samples[std::min(index, samples.size() - 1)];
}

}  // namespace tarnwick::bench
