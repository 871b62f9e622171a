// Figures for the script stages of the page road, through the real program
// (bin/tarnwick beside this one, laid out as bench_pipeline does):
//
//  - memory: a page of 1 MB, 10 MB and 100 MB, loaded a few times through a
//    proxy whose page scripts pass the page on unchanged; the proxy's peak
//    resident set while it served them and its resident set afterwards;
//  - state variables: the default 40 KB page with 0, 1000 and 10000
//    character variables in the state database; time, CPU and resident set
//    per page.
//
//   bench_script_stages [--pages N] [--memory | --states]
//                       N timed pages per state size (default 300); only
//                       the memory or only the state-variable figures
//
// Figures go to standard output.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "State/StateStore.h"
#include "State/StateTables.h"
#include "Util/Console.h"
#include "Util/Database.h"
#include "pipeline/Client.h"
#include "pipeline/ProxyProcess.h"
#include "pipeline/Upstream.h"

namespace tarnwick::bench {
namespace {

constexpr const char* kPagePath = "/main.php";
constexpr const char* kCookie = "PHPSESSID=benchsession";
constexpr const char* kCharacter = "Bencher";  // the name in the upstream's status
constexpr const char* kPassThroughScript = "return function(request) return request.text end\n";

// The proxy's resident set and its peak, in KiB.
struct Resident {
  long nowKiB = 0;
  long peakKiB = 0;
};

Resident resident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Resident figures;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) figures.nowKiB = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) figures.peakKiB = std::stol(line.substr(6));
  }
  return figures;
}

// Starts the peak over from the resident set now.
void resetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

struct Road {
  Upstream upstream;
  TempTree tree;
  std::optional<ProxyProcess> proxy;

  explicit Road(size_t pageBytes) : upstream(2, pageBytes) { layOutProgramTree(tree); }

  void start() {
    proxy.emplace(tree, std::map<std::string, std::string>{
                            {"TARNWICK_SERVER", "http://127.0.0.1:" + std::to_string(upstream.port()) + "/"},
                            {"TARNWICK_LAUNCH_BROWSER", "1"},
                            {"TARNWICK_NETWORK_TIMEOUT", "120"}});
  }
  std::string load() const { return loadPage(proxy->port(), kPagePath, kCookie); }
};

void checkAnswer(const std::string& answer, size_t pageBytes) {
  if (!answer.starts_with("HTTP/1.1 200") || answer.size() < pageBytes)
    throw std::runtime_error("the proxy's answer is not the page:\n" + answer.substr(0, 2000));
}

// Waits until the page-load rows so far are written: the resident set has
// stopped changing for a while.
void settle(pid_t pid) {
  long last = -1;
  for (int quiet = 0; quiet < 3;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long now = resident(pid).nowKiB;
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
}

void largePages() {
  std::printf("large pages, pass-through scripts, 3 loads each (a fresh proxy per size)\n");
  for (const size_t megabytes : {1, 10, 100}) {
    const size_t pageBytes = megabytes * 1024 * 1024;
    Road road(pageBytes);
    for (const char* script : {"process-page.lua", "automate.lua", "printer.lua"})
      writeTextFile(road.tree.path(std::string("Resources/scripts/") + script), kPassThroughScript);
    road.start();
    const pid_t pid = road.proxy->pid();
    settle(pid);
    const Resident before = resident(pid);
    resetPeak(pid);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) checkAnswer(road.load(), pageBytes);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Resident during = resident(pid);
    settle(pid);
    const Resident after = resident(pid);
    std::printf("  %4zu MB page: RSS before %7.1f MB, peak %7.1f MB (%.1fx the page above before), after %7.1f MB"
                " (%+.1f MB), %.0f ms per page\n",
                megabytes, mib(before.nowKiB), mib(during.peakKiB),
                static_cast<double>(during.peakKiB - before.nowKiB) * 1024.0 / static_cast<double>(pageBytes),
                mib(after.nowKiB), mib(after.nowKiB - before.nowKiB), seconds * 1000.0 / 3);
  }
}

// The character table of the state database with `count` variables.
void writeCharacterVariables(const TempTree& tree, int count) {
  const std::string directory = tree.path("base/state/");
  std::filesystem::create_directories(directory);
  Database db(directory + stateDatabaseFileName(kCharacter));
  StateSet variables;
  for (int i = 0; i < count; ++i)
    variables.emplace("bench variable " + std::to_string(i), "value of the variable number " + std::to_string(i));
  struct Silent final : Console {
    void printLine(std::string_view) override {}
  } console;
  replaceStateTables(console, db, {{std::string(kCharacterTable), variables}});
}

double cpuSeconds(pid_t pid) { return processFigures(pid).cpuSeconds; }

void stateVariables(long pages) {
  std::printf("state variables, the 40 KB page with the benchmark's box, %ld pages each\n", pages);
  for (const int count : {0, 1000, 10000}) {
    Road road(40 * 1024);
    writeCharacterVariables(road.tree, count);
    road.start();
    const pid_t pid = road.proxy->pid();
    for (int i = 0; i < 30; ++i) checkAnswer(road.load(), 40 * 1024);
    settle(pid);
    const Resident before = resident(pid);
    resetPeak(pid);
    const double cpuBefore = cpuSeconds(pid);
    std::vector<double> took;
    for (long i = 0; i < pages; ++i) {
      const TimedLoad load = timedLoad(road.proxy->port(), kPagePath, kCookie);
      took.push_back(static_cast<double>(load.took.count()) / 1000.0);
    }
    const double cpu = cpuSeconds(pid) - cpuBefore;
    const Resident during = resident(pid);
    settle(pid);
    const Resident after = resident(pid);
    std::printf("  %5d variables: median %8.1f us, p90 %8.1f us, CPU %8.1f us per page (all threads), "
                "RSS %6.1f MB -> peak %6.1f MB -> %6.1f MB\n",
                count, percentile(took, 0.5), percentile(took, 0.9), cpu * 1e6 / static_cast<double>(pages),
                mib(before.nowKiB), mib(during.peakKiB), mib(after.nowKiB));
  }
}

}  // namespace
}  // namespace tarnwick::bench

int main(int argc, char** argv) {
  long pages = 300;
  bool memory = true;
  bool states = true;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--pages" && i + 1 < argc) pages = std::stol(argv[++i]);
    else if (word == "--memory") states = false;
    else if (word == "--states") memory = false;
    else {
      std::cerr << "usage: bench_script_stages [--pages N] [--memory | --states]\n";
      return 2;
    }
  }
  try {
    if (memory) tarnwick::bench::largePages();
    if (states) tarnwick::bench::stateVariables(pages);
  } catch (const std::exception& e) {
    std::cerr << "bench_script_stages: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
