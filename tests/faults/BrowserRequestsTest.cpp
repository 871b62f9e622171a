// Browser requests that the running program refuses or drops: bodies over
// the limit (refused from the head or as their chunks arrive, before they
// are held whole), foreign hosts with a body, and clicks the browser gave
// up on while the game server hung.
#include <poll.h>
#include <sys/socket.h>

#include <gmock/gmock.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "Brelm/HttpLowlevel/TcpConn.h"
#include "faults/FaultRun.h"

namespace tarnwick {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr size_t kMiB = size_t{1} << 20;

Socket connectTo(int port) { return openTCPConnection("127.0.0.1", port, 30s); }

// Sends as much as the peer takes; false once it stops taking (closed).
bool sendAll(const Socket& socket, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent = ::send(socket.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

std::string hostLine(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

const std::string kCookie = "Cookie: PHPSESSID=sess1; appserver=www1\r\n";

// A chunked body of 1 MiB chunks, count of them, without its last chunk.
std::string chunks(size_t count) {
  std::string one = "100000\r\n" + std::string(kMiB, 'x') + "\r\n";
  std::string all;
  for (size_t i = 0; i < count; ++i) all += one;
  return all;
}

TEST(BrowserRequests, BodiesOverTheLimitAndForeignHostsAreRefusedBeforeTheBodyIsRead) {
  testing::FaultRun run({}, true);
  const int port = run.port();
  const std::string formHead = "Content-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string body;  // sent beside the read of the answer, as far as it is taken
    std::string answerStart;
    std::string answerPart;
  };
  const Case cases[] = {
      {"a length of 200 MB, no byte of it sent",
       "POST /main.php HTTP/1.1\r\n" + hostLine(port) + kCookie + "Content-Length: 209715200\r\n\r\n", "",
       "HTTP/1.1 413 ", "Request body too large"},
      {"a length one past 16 MiB",
       "POST /main.php HTTP/1.1\r\n" + hostLine(port) + kCookie + "Content-Length: 16777217\r\n\r\n", "",
       "HTTP/1.1 413 ", "Request body too large"},
      {"chunks that pass 16 MiB",
       "POST /main.php HTTP/1.1\r\n" + hostLine(port) + kCookie + "Transfer-Encoding: chunked\r\n\r\n", chunks(17),
       "HTTP/1.1 413 ", "Request body too large"},
      {"a foreign host with a 200 MB length",
       "POST /main.php HTTP/1.1\r\nHost: rebound.example\r\nContent-Length: 209715200\r\n\r\n", "",
       "HTTP/1.1 403 ", "Forbidden host"},
      {"a form of 1 MiB",
       "POST /main.php HTTP/1.1\r\n" + hostLine(port) + kCookie + formHead + "Content-Length: " +
           std::to_string(kMiB) + "\r\n\r\n",
       "a=" + std::string(kMiB - 2, 'x'), "HTTP/1.1 200 ", "main page"},
      {"chunks of 2 MiB in all",
       "POST /main.php HTTP/1.1\r\n" + hostLine(port) + kCookie + formHead + "Transfer-Encoding: chunked\r\n\r\n",
       "2\r\na=\r\n" + chunks(2) + "0\r\n\r\n", "HTTP/1.1 200 ", "main page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Socket socket = connectTo(port);
    ASSERT_TRUE(sendAll(socket, c.head));
    std::thread sender([&] { sendAll(socket, c.body); });
    const std::string answer = testing::readUntilClosed(socket);
    ::shutdown(socket.fd(), SHUT_RDWR);  // ends a sender the program no longer reads
    sender.join();
    EXPECT_THAT(answer, StartsWith(c.answerStart));
    EXPECT_THAT(answer, HasSubstr(c.answerPart));
  }
  EXPECT_THAT(run.page("/main.php"), HasSubstr("main page"));
}

// The game server hangs on a page; meanwhile the browser sends more clicks
// and gives up on each. Once the game answers again, none of them reaches
// it, each is named on the console, and the next click goes through.
TEST(BrowserRequests, ClicksTheBrowserGaveUpOnAreNotSentToTheGame) {
  testing::FaultRun run({}, true);
  const int port = run.port();
  ASSERT_THAT(run.page("/main.php"), HasSubstr("main page"));
  ASSERT_TRUE(run.waitForPageLoadRows(1));  // the next request the game gets is the first click's
  run.fake().control("hold=1");
  const size_t before = run.fake().requests().size();
  std::string held;
  std::thread waiting([&] { held = run.page("/main.php?click=0"); });
  // The first click is under way (the game holds its first request), so
  // the others wait for their turn.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (run.fake().requests().size() == before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);

  struct Case {
    std::string head;
    std::string body;
    std::string shown;
  };
  const Case abandoned[] = {
      {"POST /adventure.php?click=1 HTTP/1.1\r\n", "snarfblat=12", "/adventure.php?click=1"},
      {"POST /adventure.php?click=2 HTTP/1.1\r\n", "snarfblat=12", "/adventure.php?click=2"},
      {"GET /main.php?click=3 HTTP/1.1\r\n", "", "/main.php?click=3"},
  };
  for (const Case& c : abandoned) {
    Socket socket = connectTo(port);
    const std::string length = c.body.empty() ? "" : "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    ASSERT_TRUE(sendAll(socket, c.head + hostLine(port) + kCookie + length + "\r\n" + c.body));
    socket.reset();  // the browser gives up
  }
  run.fake().control("hold=0");
  waiting.join();
  EXPECT_THAT(held, HasSubstr("main page"));
  EXPECT_THAT(run.page("/main.php?click=4"), HasSubstr("main page"));

  for (const Case& c : abandoned) {
    EXPECT_TRUE(run.program().waitForOutputLine("INFO: browser closed the connection, request not sent: " + c.shown))
        << c.shown;
    for (const std::string& request : run.fake().requests())
      EXPECT_THAT(request, ::testing::Not(HasSubstr(c.shown.substr(c.shown.find('?')))));
  }
  bool lastSent = false;
  for (const std::string& request : run.fake().requests()) lastSent = lastSent || request.find("click=4") != std::string::npos;
  EXPECT_TRUE(lastSent);
}

// The peak resident memory of the process so far (VmHWM), in bytes.
size_t peakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  ADD_FAILURE() << "no VmHWM for " << pid;
  return 0;
}

// Sends the bytes in pieces as a browser does, and stops once an answer
// has come (a refusal while the body is still on its way).
void sendUntilAnswered(const Socket& socket, const std::string& bytes) {
  constexpr size_t kPiece = 256 * 1024;
  for (size_t done = 0; done < bytes.size(); done += kPiece) {
    pollfd answer{socket.fd(), POLLIN, 0};
    if (::poll(&answer, 1, 0) > 0) return;
    if (!sendAll(socket, bytes.substr(done, kPiece))) return;
  }
}

// One large form posted through the program: the whole answer.
std::string postLargeForm(int port, const std::string& head, const std::string& body) {
  const Socket socket = connectTo(port);
  // The forms accepted are dispatched one after the other, each taking a
  // while in a sanitizer build: the answer may take longer than a page's.
  setSocketTimeouts(socket, std::chrono::seconds(300));
  std::thread sender([&] { sendAll(socket, head) && (sendUntilAnswered(socket, body), true); });
  std::string answer = testing::readUntilClosed(socket);
  ::shutdown(socket.fd(), SHUT_RDWR);  // ends a sender the program no longer reads
  sender.join();
  return answer;
}

// Many large forms posted at once, without a cookie: each body accepted is
// held at about twice its size while it waits for its turn, and all held
// at once stay within their bound; those past it get the 503 at once. Which
// ones are accepted depends on how their bytes interleave; one posted alone
// afterwards is served.
TEST(BrowserRequests, ConcurrentLargeBodiesStayWithinTheirMemoryBound) {
  constexpr int kPosts = 32;
  constexpr size_t kBody = 15 * kMiB;
  // Generous: the bound of the bodies held at once (64 MiB), each at twice
  // its size, and one body's copies in its dispatch.
  constexpr size_t kMostGrowth = 600 * kMiB;
  testing::FaultRun run({}, true);
  const int port = run.port();
  ASSERT_THAT(run.page("/main.php"), HasSubstr("main page"));
  const size_t before = peakResidentBytes(run.program().pid());

  const std::string head = "POST /main.php HTTP/1.1\r\n" + hostLine(port) +
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(kBody) + "\r\n\r\n";
  const std::string body = "a=" + std::string(kBody - 2, 'x');
  std::vector<std::string> answers(kPosts);
  std::vector<std::thread> browsers;
  for (int i = 0; i < kPosts; ++i) browsers.emplace_back([&, i] { answers[i] = postLargeForm(port, head, body); });
  for (std::thread& browser : browsers) browser.join();

  const size_t growth = peakResidentBytes(run.program().pid()) - before;
  EXPECT_LT(growth, kMostGrowth) << growth / kMiB << " MiB";
  for (const std::string& answer : answers) {
    if (answer.starts_with("HTTP/1.1 200 ")) continue;
    EXPECT_THAT(answer, AllOf(StartsWith("HTTP/1.1 503 "), HasSubstr("request bodies"))) << answer.substr(0, 300);
  }
  EXPECT_THAT(postLargeForm(port, head, body), StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(run.page("/main.php"), HasSubstr("main page"));
}

}  // namespace
}  // namespace tarnwick
