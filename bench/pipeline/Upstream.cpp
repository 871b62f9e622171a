/*
 * Answers the benchmark's game requests from a pool of threads sharing one listener and one page
 * built beforehand. Each thread accepts a connection, reads one request, picks a canned reply by
 * path and closes, so at most as many requests are answered at once as there are threads. An
 * atomic flag, checked around each accept, ends the threads.
 */
#include "Upstream.h"

#include "Brelm/HttpLowlevel/BrowserRequest.h"
#include "Brelm/HttpLowlevel/TcpConn.h"
#include "HardcodedGameStuff/MessageBoxes.h"

namespace tarnwick::bench {
namespace {

constexpr std::chrono::seconds kIoLimit{30};

// script_stages.cpp names its state database after "Bencher", so change the two together.
const std::string kStatus =
    R"({"status":{"name":"Bencher","turnsplayed":"123","ascensions":4,"daysthisrun":"2","pwd":"abc123"},)"
    R"("inventory":{"25":3,"1657":"10"}})";

Response reply(const std::string& contentType, const std::string& body) {
  return Response{200, "OK", {{"Content-Type", contentType}, {"Content-Length", std::to_string(body.size())}}, body};
}

// Plain substring match: "action=fetchall" would count as "action=fetch" too.
bool hasQueryPart(const Uri& uri, const std::string& part) { return uri.query.find(part) != std::string::npos; }

}  // namespace

std::string benchGamePage(size_t pageBytes) {
  const std::string head = "<html><head><title>Brelm</title></head><body>\n";
  const std::string tail = std::string(kContentBlockMarker) +
                           "><tr><td>You are standing in the benchmark's main page.</td></tr></table></center></div>"
                           "</body></html>";
  const std::string line = "<p>The quick brown fox jumps over the lazy dog near the <b>Brelm</b> tavern.</p>\n";
  // Adds whole 81-byte lines only, so the page ends at most 80 bytes short of pageBytes; a
  // pageBytes below head plus tail still yields both.
  std::string page = head;
  while (page.size() + line.size() + tail.size() <= pageBytes) page += line;
  return page + tail;
}

// The threads use the other members at once, which is why threads_ is declared last.
Upstream::Upstream(int threads, size_t pageBytes) : listener_(0), page_(benchGamePage(pageBytes)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

Upstream::~Upstream() {
  // Set before connecting, or a thread would treat the waker as a client and accept again.
  stopping_.store(true);
  // Each waiting accept takes one of these connections and sees the flag.
  std::vector<Socket> wakers;
  for (size_t i = 0; i < threads_.size(); ++i) {
    try {
      wakers.push_back(openTCPConnection("127.0.0.1", port(), kIoLimit));
    } catch (...) {
    }
  }
  for (std::thread& thread : threads_) thread.join();
}

void Upstream::serve() {
  while (!stopping_.load()) {
    std::variant<Socket, int> accepted = listener_.acceptOnce();
    if (stopping_.load()) return;
    if (auto* socket = std::get_if<Socket>(&accepted)) answer(std::move(*socket));
  }
}

void Upstream::answer(Socket socket) {
  try {
    TcpConn conn(std::move(socket), kIoLimit, "benchmark client");
    const RequestResult read = receiveHTTP(conn);
    if (const auto* request = std::get_if<Request>(&read)) {
      const Uri& uri = request->uri;
      // The fetch test must precede the bare "/actionbar.php" one, which would otherwise answer
      // "ok" instead of "{}".
      if (uri.path == "/api.php") writeHTTPresponse(conn, reply("application/json", kStatus));
      else if (uri.path == "/actionbar.php" && hasQueryPart(uri, "action=fetch"))
        writeHTTPresponse(conn, reply("application/json", "{}"));
      else if (uri.path == "/actionbar.php") writeHTTPresponse(conn, reply("text/html", "ok"));
      else writeHTTPresponse(conn, reply("text/html", page_));
      // Reached only if the write did not throw.
      answered_.fetch_add(1);
    }
    closeHandleStream(conn);
  } catch (...) {
    // A client that went away; the next connection is served as usual.
  }
}

}  // namespace tarnwick::bench
