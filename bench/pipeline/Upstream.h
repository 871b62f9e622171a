// A small, fast game server of our own for the pipeline benchmark, on the
// program's HTTP engine: 127.0.0.1, an ephemeral port, one request per
// connection, a pool of threads each accepting in turn. It serves a fixed
// game page of about 40 KB that holds the message-box marker, the status
// JSON at "/api.php" and an empty actionbar at "/actionbar.php".
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TarnwickServer/Listener.h"

namespace tarnwick::bench {

// The text of the box that the benchmark's printer.lua puts into the page.
inline constexpr const char* kBoxText = "Pipeline benchmark box";

// The game page every other path answers with: pageBytes bytes (about),
// the content-block marker near the end.
std::string benchGamePage(size_t pageBytes);

class Upstream {
 public:
  // Listens at once; `threads` threads accept and answer.
  explicit Upstream(int threads, size_t pageBytes = 40 * 1024);
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;
  // Stops accepting (wakes every thread with a connection of its own) and
  // joins the threads.
  ~Upstream();

  int port() const { return listener_.port(); }
  // Requests answered so far.
  long answered() const { return answered_.load(); }
  const std::string& page() const { return page_; }

 private:
  void serve();
  void answer(Socket socket);

  Listener listener_;
  const std::string page_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> answered_{0};
  std::vector<std::thread> threads_;
};

}  // namespace tarnwick::bench
