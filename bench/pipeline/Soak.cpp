#include "Soak.h"

#include <chrono>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "Client.h"
#include "PageLoadRows.h"
#include "ProxyProcess.h"
#include "Scripting/LuaModded/Api.h"
#include "Startup/Main.h"
#include "Startup/SettingChecks.h"
#include "TarnwickServer/Server.h"
#include "Upstream.h"
#include "Util/Clock.h"
#include "Util/Database.h"
#include "Util/Platform.h"
#include "Util/Settings.h"
#include "Util/Sync.h"
#include "proxy/Dispatcher.h"

namespace tarnwick::bench {
namespace {

constexpr long kWarmUpPages = 100;
constexpr auto kSettleLimit = std::chrono::seconds(60);

// The proxy's console lines, to a file of the tree.
class FileConsole final : public Console {
 public:
  explicit FileConsole(const std::string& path) : file_(std::fopen(path.c_str(), "w")) {}
  FileConsole(const FileConsole&) = delete;
  FileConsole& operator=(const FileConsole&) = delete;
  ~FileConsole() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  void printLine(std::string_view line) override {
    const std::lock_guard lock(mutex_);
    if (file_ == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
  }

 private:
  std::mutex mutex_;
  std::FILE* file_;
};

struct Counts {
  long descriptors = 0;
  long threads = 0;
  long luaStates = 0;
  bool operator==(const Counts&) const = default;
};

// Threads of background actions that wait for a next action are kept for
// a while on purpose (fork_logged), so they are not counted.
Counts countsNow() {
  const ProcessFigures figures = processFigures(getpid());
  return Counts{figures.descriptors, figures.threads - idleForkThreads(), LuaModded::openStateCount()};
}

// The counts once the background actions of the last pages have ended:
// waits (bounded) until they come back to `expected`.
Counts settledCounts(const Counts& expected) {
  const auto until = std::chrono::steady_clock::now() + kSettleLimit;
  Counts now = countsNow();
  while (!(now == expected) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = countsNow();
  }
  return now;
}

// The counts once they have stayed the same for a while (bounded): the
// connection threads of the last pages may still be closing.
Counts steadyCounts() {
  const auto until = std::chrono::steady_clock::now() + kSettleLimit;
  Counts now = countsNow();
  for (int same = 0; same < 10 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Counts next = countsNow();
    same = next == now ? same + 1 : 0;
    now = next;
  }
  return now;
}

// The proxy's server in this process, as the program runs it.
class InProcessProxy {
 public:
  InProcessProxy(const TempTree& tree, int upstreamPort)
      : console_(tree.path("proxy-out.txt")),
        settings_({{"TARNWICK_DIRECTORY", tree.path("base/")},
                   {"TARNWICK_SERVER", "http://127.0.0.1:" + std::to_string(upstreamPort) + "/"},
                   {"TARNWICK_NETWORK_TIMEOUT", "30"}}),
        services_{console_, clock_, settings_} {
    const std::string workingDirectory = tree.path("Resources/");
    createWorkingDirectories(workingDirectory);
    // The data folder with its state/ and logs/, as the program's start
    // makes and checks it.
    if (const std::optional<std::string> problem = unusableDataFolder(settings_))
      throw std::runtime_error(*problem);
    ServerOptions options{workingDirectory, "0", [](const GlobalRefStuff&) {},
                          [launched = launched_](const std::string& address) mutable { launched.set(address); }};
    server_ = std::make_unique<ProxyServer>(services_, std::move(options), makeRequestDispatcher, makeChatHandler());
    loop_ = std::thread([this] { server_->run(); });
    launched_.get();
  }
  InProcessProxy(const InProcessProxy&) = delete;
  InProcessProxy& operator=(const InProcessProxy&) = delete;
  ~InProcessProxy() {
    server_->globalStuff()->shutdownSignal.store(true);
    try {
      loadPage(port(), "/tarnwick-test", "");  // wakes the accept loop
    } catch (...) {
    }
    loop_.join();
  }

  int port() const { return server_->port(); }
  Console& console() { return console_; }

 private:
  FileConsole console_;
  SystemClock clock_;
  MapSettings settings_;
  Services services_;
  Slot<std::string> launched_;
  std::unique_ptr<ProxyServer> server_;
  std::thread loop_;
};

bool check(bool passed, const std::string& what) {
  std::printf("  %s: %s\n", passed ? "ok" : "FAILED", what.c_str());
  return passed;
}

}  // namespace

int runSoak(long pages, bool keep) {
  keepFreedHeapMemory();  // as the program's own start sets it
  Upstream upstream(4);
  TempTree tree;
  if (keep) tree.keep();
  layOutProgramTree(tree);
  InProcessProxy proxy(tree, upstream.port());
  const std::string cookie = "PHPSESSID=soaksession";

  long failures = 0;
  const auto load = [&] {
    try {
      if (loadPage(proxy.port(), "/main.php", cookie).find(kBoxText) == std::string::npos) ++failures;
    } catch (...) {
      ++failures;
    }
  };
  for (long i = 0; i < kWarmUpPages; ++i) load();
  if (settledRowCount(proxy.console(), tree.path(""), kWarmUpPages) < kWarmUpPages)
    std::printf("  the warm-up's page-load rows did not all arrive\n");
  const Counts before = steadyCounts();
  // The resident set is read once the page-load rows so far are written:
  // rows still queued behind a slow disk hold their pages, a passing peak
  // that says nothing of what the proxy keeps.
  const auto settledRss = [&](long pagesSoFar) {
    settledRowCount(proxy.console(), tree.path(""), kWarmUpPages + pagesSoFar);
    return processFigures(getpid()).rssKiB;
  };
  long rssEarly = 0;
  std::chrono::steady_clock::duration settling{};
  const auto start = std::chrono::steady_clock::now();
  for (long i = 1; i <= pages; ++i) {
    load();
    if (i == pages / 10) {
      const auto settleStart = std::chrono::steady_clock::now();
      rssEarly = settledRss(i);
      settling = std::chrono::steady_clock::now() - settleStart;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start - settling).count();
  const long rssLate = settledRss(pages);
  const long rows = settledRowCount(proxy.console(), tree.path(""), kWarmUpPages + pages);
  const Counts after = settledCounts(before);

  std::printf("soak: %ld pages through the proxy in %.1f s (%.0f pages/s)\n", pages, seconds,
              static_cast<double>(pages) / seconds);
  std::printf("  RSS %.1f MB after %ld pages, %.1f MB after %ld pages\n", rssEarly / 1024.0, pages / 10,
              rssLate / 1024.0, pages);
  std::printf("  descriptors %ld -> %ld, threads %ld -> %ld, open Lua states %ld -> %ld\n", before.descriptors,
              after.descriptors, before.threads, after.threads, before.luaStates, after.luaStates);
  bool passed = check(failures == 0, std::to_string(failures) + " pages without the printer's box");
  const double growth = rssEarly > 0 ? static_cast<double>(rssLate - rssEarly) / static_cast<double>(rssEarly) : 1;
  passed &= check(growth < 0.10 && growth > -0.10, "RSS change " + std::to_string(growth * 100) + "%");
  passed &= check(after.descriptors == before.descriptors, "no descriptor leak");
  passed &= check(after.threads == before.threads, "no thread leak");
  passed &= check(after.luaStates == before.luaStates, "no Lua state leak");
  passed &= check(rows == kWarmUpPages + pages,
                  std::to_string(rows) + " page-load rows for " + std::to_string(kWarmUpPages + pages) + " pages");
  return passed ? 0 : 1;
}

}  // namespace tarnwick::bench
