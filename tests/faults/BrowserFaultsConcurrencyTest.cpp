// Browsers that misbehave by the hundred while another one loads pages:
// connections that say nothing, stop half-way through a request, or go
// away while the answer is written. The program keeps serving.
#include <poll.h>
#include <sys/socket.h>

#include <gmock/gmock.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Brelm/HttpLowlevel/TcpConn.h"
#include "faults/FaultRun.h"

namespace tarnwick {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr int kEachKind = 200;
// Held connections of each kind: together below the limit of open browser
// connections, so the page loaded meanwhile is served.
constexpr int kHeldEachKind = 100;

Socket connectTo(int port) { return openTCPConnection("127.0.0.1", port, 30s); }

void sendText(const Socket& socket, const std::string& text) {
  ASSERT_EQ(::send(socket.fd(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Ends the connection with a reset, as a browser tab closed mid-load.
void resetConnection(Socket& socket) {
  const linger abort{1, 0};
  setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  socket.reset();
}

TEST(BrowserFaultsConcurrency, SilentHalfAndVanishingBrowsersLeaveOthersServed) {
  testing::FaultRun run({}, true);
  ASSERT_THAT(run.page("/main.php"), HasSubstr("main page"));

  // Held open while the page below is loaded.
  std::vector<Socket> held;
  for (int i = 0; i < kHeldEachKind; ++i) held.push_back(connectTo(run.port()));
  for (int i = 0; i < kHeldEachKind; ++i) {
    held.push_back(connectTo(run.port()));
    sendText(held.back(), "GET /main.php HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(run.port()) + "\r\nCook");
  }
  EXPECT_THAT(run.page("/main.php"), HasSubstr("main page"));

  // Browsers that send a whole request and go away, from several threads at
  // once: most at once, some after the first bytes of a large answer.
  const auto vanish = [&run](const std::string& path, bool readFirst) {
    Socket socket = connectTo(run.port());
    sendText(socket, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(run.port()) +
                         "\r\nCookie: PHPSESSID=sess1\r\n\r\n");
    if (readFirst) {
      char first[16];
      EXPECT_GT(::recv(socket.fd(), first, sizeof first, 0), 0);
    }
    resetConnection(socket);
  };
  std::vector<std::thread> vanishing;
  for (int t = 0; t < 8; ++t)
    vanishing.emplace_back([&vanish] {
      for (int i = 0; i < kEachKind / 8; ++i) vanish("/main.php", false);
      for (int i = 0; i < 3; ++i) vanish("/__fault?kind=bigpage", true);
    });
  for (std::thread& thread : vanishing) thread.join();
  EXPECT_THAT(run.page("/main.php"), HasSubstr("main page"));

  for (Socket& socket : held) resetConnection(socket);
  EXPECT_THAT(run.page("/main.php"), HasSubstr("main page"));
}

// A local process holds as many silent connections as the program serves
// at once, and opens a new one for each that the program closes. The
// player's pages are still served: each new connection takes the place of
// the oldest one that has not sent its request head.
TEST(BrowserFaultsConcurrency, SilentSocketsReopenedAsTheyCloseLeaveThePlayerServed) {
  constexpr size_t kOpenAtOnce = 256;
  testing::FaultRun run({}, true);
  ASSERT_THAT(run.page("/main.php"), HasSubstr("main page"));

  std::vector<Socket> silent;
  for (size_t i = 0; i < kOpenAtOnce; ++i) silent.push_back(connectTo(run.port()));
  std::atomic<bool> done{false};
  std::atomic<int> reopened{0};
  std::thread squatter([&] {
    std::vector<pollfd> waiters(silent.size());
    while (!done.load()) {
      for (size_t i = 0; i < silent.size(); ++i) waiters[i] = {silent[i].fd(), POLLIN, 0};
      if (::poll(waiters.data(), waiters.size(), 10) <= 0) continue;
      for (size_t i = 0; i < silent.size(); ++i) {
        if (waiters[i].revents == 0) continue;
        silent[i] = connectTo(run.port());  // closed (or answered) by the program: open another
        reopened.fetch_add(1);
      }
      // Paced, so that the reopened ones do not close each other faster
      // than the program reads a page's head.
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int i = 0; i < 20; ++i)
    EXPECT_THAT(run.page("/main.php?n=" + std::to_string(i)), HasSubstr("main page")) << i;
  done.store(true);
  squatter.join();
  EXPECT_GT(reopened.load(), 0);
}

}  // namespace
}  // namespace tarnwick
