// The pipeline benchmark: the same game page loaded directly from a fast
// upstream of our own and through the real proxy (bin/tarnwick in a temp
// tree, the default scripts and a printer.lua that puts one box in), and
// the figures of both.
//
//   bench_pipeline [--pages N]            latency: N loads each way, one at
//                                         a time, interleaved (default 10000)
//   bench_pipeline --concurrent [--clients C] [--pages N]
//                                         C clients at once (default 16),
//                                         N pages each way in all (default 8000)
//   bench_pipeline --targets [--pages N]  both of the above on one proxy
//                                         (N loads each way one at a time,
//                                         then 8000 with 16 clients), the
//                                         page-load rows checked, and the
//                                         figures beside the targets
//   bench_pipeline --soak N [--keep]      N pages through the proxy, checked
//                                         for leaks and lost page-load rows;
//                                         exits 1 when a check fails
//
// The proxy binary is the "tarnwick" beside this program, its scripts the
// build's Resources/scripts. Figures go to standard output.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Breakdown.h"
#include "Client.h"
#include "PageLoadRows.h"
#include "ProxyProcess.h"
#include "Soak.h"
#include "Upstream.h"

namespace tarnwick::bench {
namespace {

constexpr const char* kPagePath = "/main.php";
constexpr const char* kCookie = "PHPSESSID=benchsession";
constexpr int kWarmUpPages = 50;

struct Options {
  enum class Mode { Latency, Concurrent, Targets, Soak } mode = Mode::Latency;
  long pages = 0;
  int clients = 16;
  bool keep = false;
};

Options readOptions(int argc, char** argv) {
  Options options;
  const auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) throw std::runtime_error(std::string("missing value after ") + argv[i]);
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--pages") options.pages = std::stol(value(i));
    else if (word == "--clients") options.clients = std::stoi(value(i));
    else if (word == "--concurrent") options.mode = Options::Mode::Concurrent;
    else if (word == "--targets") options.mode = Options::Mode::Targets;
    else if (word == "--soak") {
      options.mode = Options::Mode::Soak;
      options.pages = std::stol(value(i));
    } else if (word == "--keep") options.keep = true;
    else throw std::runtime_error("unknown argument " + word);
  }
  if (options.pages <= 0) options.pages = options.mode == Options::Mode::Concurrent ? 8000 : 10000;
  if (options.clients <= 0) throw std::runtime_error("--clients needs a positive count");
  return options;
}

// The upstream, the laid-out tree and the running proxy.
struct Setup {
  Upstream upstream;
  TempTree tree;
  std::optional<ProxyProcess> proxy;

  Setup(int upstreamThreads, bool keep) : upstream(upstreamThreads) {
    if (keep) tree.keep();
    layOutProgramTree(tree);
    proxy.emplace(tree, std::map<std::string, std::string>{
                            {"TARNWICK_SERVER", "http://127.0.0.1:" + std::to_string(upstream.port()) + "/"},
                            {"TARNWICK_LAUNCH_BROWSER", "1"},
                            {"TARNWICK_NETWORK_TIMEOUT", "30"}});
    if (keep) std::cout << "tree kept at " << tree.path("") << "\n";
  }
};

void checkThrough(const std::string& answer) {
  if (answer.find(kBoxText) == std::string::npos || !answer.starts_with("HTTP/1.1 200"))
    throw std::runtime_error("the proxy's answer is not the page with the box:\n" + answer.substr(0, 2000));
}

double micros(std::chrono::nanoseconds took) { return static_cast<double>(took.count()) / 1000.0; }

void printRow(const char* name, const std::vector<double>& samples) {
  std::printf("  %-22s median %8.1f us   p90 %8.1f us   p99 %8.1f us\n", name, percentile(samples, 0.5),
              percentile(samples, 0.9), percentile(samples, 0.99));
}

// What the latency run measured.
struct LatencyFigures {
  double addedMedian = 0;  // through minus direct, per percentile
  double addedP99 = 0;
  double cpuPerPage = 0;   // proxy user+sys per page
  long rssAfter10kKiB = 0;
  SwitchesPerPage switches;
};

void warmUp(const Setup& setup) {
  // The session, its status and state, the cached script states. Pages
  // are counted after it.
  for (int i = 0; i < kWarmUpPages; ++i) {
    loadPage(setup.upstream.port(), kPagePath, kCookie);
    checkThrough(loadPage(setup.proxy->port(), kPagePath, kCookie));
  }
}

LatencyFigures measureLatency(const Setup& setup, long pages) {
  const int upstreamPort = setup.upstream.port();
  const int proxyPort = setup.proxy->port();
  const pid_t pid = setup.proxy->pid();
  std::vector<double> direct, through, added;
  direct.reserve(static_cast<size_t>(pages));
  through.reserve(static_cast<size_t>(pages));
  long rssAfter1k = 0;
  LatencyFigures figures;
  const ProcessFigures before = processFigures(pid);
  const SwitchSnapshot switchesBefore = switchSnapshot(pid);
  for (long i = 0; i < pages; ++i) {
    // Alternate which road goes first, so neither always finds the other's
    // caches warm.
    TimedLoad d, t;
    if (i % 2 == 0) {
      d = timedLoad(upstreamPort, kPagePath, kCookie);
      t = timedLoad(proxyPort, kPagePath, kCookie);
    } else {
      t = timedLoad(proxyPort, kPagePath, kCookie);
      d = timedLoad(upstreamPort, kPagePath, kCookie);
    }
    if (i == 0) checkThrough(t.answer);
    direct.push_back(micros(d.took));
    through.push_back(micros(t.took));
    added.push_back(micros(t.took - d.took));
    if (i + 1 == 1000) rssAfter1k = processFigures(pid).rssKiB;
    if (i + 1 == 10000) figures.rssAfter10kKiB = processFigures(pid).rssKiB;
  }
  const ProcessFigures after = processFigures(pid);
  const SwitchSnapshot switchesAfter = switchSnapshot(pid);
  figures.addedMedian = percentile(through, 0.5) - percentile(direct, 0.5);
  figures.addedP99 = percentile(through, 0.99) - percentile(direct, 0.99);
  figures.cpuPerPage = (after.cpuSeconds - before.cpuSeconds) * 1e6 / static_cast<double>(pages);
  std::printf("pipeline latency: %ld pages each way, one at a time, a new connection each\n", pages);
  printRow("direct", direct);
  printRow("through the proxy", through);
  printRow("added (paired)", added);
  std::printf("  added: median %.1f us, p99 %.1f us (through minus direct, per percentile)\n", figures.addedMedian,
              figures.addedP99);
  std::printf("  proxy CPU per page: %.1f us (user+sys over the run)\n", figures.cpuPerPage);
  std::printf("  proxy RSS: %.1f MB after 1k pages", rssAfter1k / 1024.0);
  if (figures.rssAfter10kKiB > 0) std::printf(", %.1f MB after 10k pages", figures.rssAfter10kKiB / 1024.0);
  std::printf(", %.1f MB at the end\n", after.rssKiB / 1024.0);
  std::printf("  proxy threads %ld, descriptors %ld\n", after.threads, after.descriptors);
  figures.switches = printSwitchesPerPage(switchesBefore, switchesAfter, pages);
  // The log's writer gathers a page's lines for a moment before it writes.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  printTimingLogStages(setup.tree.path("Resources/logs/info/timing-log.txt"));
  return figures;
}

int runLatency(const Options& options) {
  const Setup setup(4, options.keep);
  warmUp(setup);
  measureLatency(setup, options.pages);
  return 0;
}

// Pages per second of `clients` clients loading `pages` pages in all.
double pagesPerSecond(int port, int clients, long pages, bool check) {
  std::atomic<long> next{0};
  std::atomic<long> failures{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      while (next.fetch_add(1) < pages) {
        try {
          const std::string answer = loadPage(port, kPagePath, kCookie);
          if (check && answer.find(kBoxText) == std::string::npos) failures.fetch_add(1);
        } catch (...) {
          failures.fetch_add(1);
        }
      }
    });
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failures.load() > 0) std::printf("  %ld loads failed\n", failures.load());
  return static_cast<double>(pages) / seconds;
}

// What the run with many clients at once measured.
struct ThroughputFigures {
  double direct = 0;   // pages per second
  double through = 0;
  double cpuPerPage = 0;
};

ThroughputFigures measureThroughput(const Setup& setup, int clients, long pages) {
  ThroughputFigures figures;
  figures.direct = pagesPerSecond(setup.upstream.port(), clients, pages, false);
  const ProcessFigures before = processFigures(setup.proxy->pid());
  figures.through = pagesPerSecond(setup.proxy->port(), clients, pages, true);
  const ProcessFigures after = processFigures(setup.proxy->pid());
  figures.cpuPerPage = (after.cpuSeconds - before.cpuSeconds) * 1e6 / static_cast<double>(pages);
  std::printf("pipeline throughput: %d clients at once, %ld pages each way\n", clients, pages);
  std::printf("  direct             %8.0f pages/s\n", figures.direct);
  std::printf("  through the proxy  %8.0f pages/s (proxy CPU %.1f us per page)\n", figures.through,
              figures.cpuPerPage);
  return figures;
}

int runConcurrent(const Options& options) {
  const Setup setup(options.clients + 4, options.keep);
  for (int i = 0; i < kWarmUpPages; ++i) checkThrough(loadPage(setup.proxy->port(), kPagePath, kCookie));
  measureThroughput(setup, options.clients, options.pages);
  return 0;
}

std::string loadAverage() {
  std::string text = readWholeFile("/proc/loadavg");
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

void printTarget(const char* figure, const std::string& measured, const char* target, bool met) {
  std::printf("  %-44s %-22s %-18s %s\n", figure, measured.c_str(), target, met ? "met" : "NOT met");
}

std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The latency run and the run with 16 clients on one proxy, the page-load
// rows counted, and each figure beside its target.
int runTargets(const Options& options) {
  constexpr int kClients = 16;
  constexpr long kConcurrentPages = 8000;
  const std::string loadBefore = loadAverage();
  const Setup setup(kClients + 4, options.keep);
  warmUp(setup);
  const LatencyFigures latency = measureLatency(setup, options.pages);
  const ThroughputFigures throughput = measureThroughput(setup, kClients, kConcurrentPages);
  StdoutConsole console;
  const long expectedRows = kWarmUpPages + options.pages + kConcurrentPages;
  const long rows = settledRowCount(console, setup.tree.path(""), expectedRows);
  std::printf("targets (load average %s at the start, %s at the end):\n", loadBefore.c_str(), loadAverage().c_str());
  printTarget("added latency, median", formatted("%.0f us", latency.addedMedian), "<= 350 us",
              latency.addedMedian <= 350);
  printTarget("added latency, p99", formatted("%.0f us", latency.addedP99), "<= 1000 us", latency.addedP99 <= 1000);
  printTarget("proxy CPU per page, one at a time", formatted("%.0f us", latency.cpuPerPage), "<= 600 us",
              latency.cpuPerPage <= 600);
  printTarget("16 clients through the proxy", formatted("%.0f pages/s", throughput.through), ">= 4000 pages/s",
              throughput.through >= 4000);
  if (latency.rssAfter10kKiB > 0)
    printTarget("proxy RSS after 10k pages", formatted("%.1f MB", latency.rssAfter10kKiB / 1024.0), "<= 20 MB",
                latency.rssAfter10kKiB <= 20 * 1024);
  printTarget("context switches per page, voluntary",
              formatted("%.1f", latency.switches.voluntary), "<= 6 wake-ups", latency.switches.voluntary <= 6);
  printTarget("page-load rows", std::to_string(rows) + " of " + std::to_string(expectedRows), "one per page",
              rows == expectedRows);
  return rows == expectedRows ? 0 : 1;
}

}  // namespace
}  // namespace tarnwick::bench

int main(int argc, char** argv) {
  using namespace tarnwick::bench;
  try {
    const Options options = readOptions(argc, argv);
    switch (options.mode) {
      case Options::Mode::Latency:
        return runLatency(options);
      case Options::Mode::Concurrent:
        return runConcurrent(options);
      case Options::Mode::Targets:
        return runTargets(options);
      case Options::Mode::Soak:
        return runSoak(options.pages, options.keep);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_pipeline: %s\n", e.what());
  }
  return 1;
}
