/*
 * Runs the built program as a child process in a throwaway directory and reads its figures from
 * /proc. The order is fixed: make a TempTree, lay the program out in it, then construct a
 * ProxyProcess on it, which returns once the port is known. The port travels through a fake
 * xdg-open, which writes the address it is given to a file that the constructor polls. The tree
 * must outlive the process, whose files lie in it.
 */
#include "ProxyProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/Spawn.h"

namespace tarnwick::bench {
namespace fs = std::filesystem;

const char* const kBoxPrinterScript = R"(-- printer.lua of the pipeline benchmark: one box in front of the
-- page's content block.
local marker = "<div style='overflow: auto'><center><table"
local box = "<center><table width=95%><tr><td><pre style=\"color: green\">Pipeline benchmark box</pre>" ..
  "</td></tr></table></center><br>"
return function(request)
  local text = request.text
  local at = string.find(text, marker, 1, true)
  if not at then return text end
  return string.sub(text, 1, at - 1) .. box .. string.sub(text, at)
end
)";

// Reads to the end of the stream rather than asking for a size first, since /proc files report a
// size of 0.
std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TempTree::TempTree() {
  std::string pattern = (fs::temp_directory_path() / "tarnwick-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in the pattern itself, which then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

TempTree::~TempTree() {
  std::error_code ignored;
  if (!keep_) fs::remove_all(root_, ignored);
}

void writeTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

void copyDirectory(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

void layOutProgramTree(const TempTree& tree) {
  // The build puts bin/tarnwick and Resources/scripts beside this program.
  const fs::path built = fs::read_symlink("/proc/self/exe").parent_path();
  testing::installProgram(tree.path(""), (built / "tarnwick").string());
  fs::create_directories(tree.path("fakebin"));
  fs::create_directories(tree.path("base"));
  copyDirectory((built.parent_path() / "Resources" / "scripts").string(), tree.path("Resources/scripts"));
  // Must follow the copy, which would otherwise replace this script with a printer.lua from the
  // built scripts.
  writeTextFile(tree.path("Resources/scripts/printer.lua"), kBoxPrinterScript);
  const std::string opener = tree.path("fakebin/xdg-open");
  writeTextFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"$TARNWICK_BENCH_OPENED.tmp\" && mv \"$TARNWICK_BENCH_OPENED.tmp\" "
                        "\"$TARNWICK_BENCH_OPENED\"\n");
  // Without the execute permission the script could not be run as a command.
  fs::permissions(opener, fs::perms::owner_all);
}

ProxyProcess::ProxyProcess(const TempTree& tree, const std::map<std::string, std::string>& settings) {
  const std::string opened = tree.path("opened");
  // Port 0 leaves the choice of a free port to the system, and fakebin comes first in PATH so that
  // its xdg-open is found before a real one. The caller's settings are applied afterwards and win,
  // but replacing TARNWICK_BENCH_OPENED would leave the wait below watching the wrong file.
  std::map<std::string, std::string> all{{"TARNWICK_DIRECTORY", tree.path("base/")},
                                         {"TARNWICK_PORT", "0"},
                                         {"TARNWICK_BENCH_OPENED", opened},
                                         {"PATH", tree.path("fakebin") + ":/usr/local/bin:/usr/bin:/bin"}};
  for (const auto& [name, value] : settings) all[name] = value;
  const std::vector<std::string> environment = testing::environmentWith(all);
  const std::string out = tree.path("proxy-out.txt");
  pid_ = testing::spawnChild({tree.path("bin/tarnwick")}, &environment, testing::ChildOutput::file(out),
                             testing::ChildOutput::descriptor(STDOUT_FILENO));

  // The opener's file appears whole (written aside, then renamed).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The tree must not hold this file from an earlier start, or the wait ends at once with the old
  // address. The waitpid call notices a child that has already exited, so a failed start is
  // reported without waiting out the minute.
  while (!fs::exists(opened)) {
    if (std::chrono::steady_clock::now() > until || waitpid(pid_, nullptr, WNOHANG) == pid_)
      throw std::runtime_error("the proxy did not start; its output:\n" + readWholeFile(out));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string url = readWholeFile(opened);
  // localhost with both loopbacks, 127.0.0.1 on a machine without IPv6.
  for (const std::string prefix : {"http://localhost:", "http://127.0.0.1:"})
    if (url.starts_with(prefix)) port_ = std::stoi(url.substr(prefix.size()));
  if (port_ <= 0) throw std::runtime_error("unexpected browser address: " + url);
}

ProxyProcess::~ProxyProcess() { kill(); }

void ProxyProcess::kill() {
  // Makes a second call harmless, and keeps -1 from reaching ::kill, where it would signal every
  // process this user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Waits until the child is reaped, so no zombie stays behind; a wait broken by a signal is taken
  // up again.
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

ProcessFigures processFigures(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  ProcessFigures figures;
  // Fields after the command name's closing parenthesis; utime and stime
  // are fields 14 and 15 of the whole line.
  const std::string stat = readWholeFile(base + "/stat");
  // The command name may itself hold spaces and parentheses, so counting starts after the last
  // ")". Skipping it and the space leads to field 3, where the loop begins. The process must
  // exist: an empty text makes substr throw.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number)
    if (number == 14 || number == 15) ticks += std::stod(field);
  // The times are in clock ticks: at 100 ticks per second, 250 ticks are 2.5 seconds.
  figures.cpuSeconds = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::istringstream status(readWholeFile(base + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) figures.rssKiB = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) figures.threads = std::stol(line.substr(8));
  }
  std::error_code error;
  // When pid is this process itself, the descriptor that the iterator holds open is counted too;
  // it is in every such count, so differences between counts are unaffected.
  for (fs::directory_iterator it(base + "/fd", error), end; !error && it != end; it.increment(error))
    ++figures.descriptors;
  return figures;
}

}  // namespace tarnwick::bench
