#include "ProxyProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

#include "HardcodedGameStuff/DataFileStamps.h"
#include "Util/Clock.h"
#include "Util/Identification.h"

extern char** environ;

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

namespace {

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& settings) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (text.starts_with("TARNWICK_") || text.starts_with("PATH=")) continue;
    if (settings.contains(text.substr(0, text.find('=')))) continue;
    out.push_back(text);
  }
  for (const auto& [name, value] : settings) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

TempTree::TempTree() {
  std::string pattern = (fs::temp_directory_path() / "tarnwick-bench-XXXXXX").string();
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

void layOutProgramTree(const TempTree& tree, const std::string& builtBinary, const std::string& scriptsDirectory) {
  fs::create_directories(tree.path("bin"));
  fs::create_directories(tree.path("fakebin"));
  fs::create_directories(tree.path("base"));
  std::error_code linkFailed;
  fs::create_hard_link(builtBinary, tree.path("bin/tarnwick"), linkFailed);
  if (linkFailed) fs::copy_file(builtBinary, tree.path("bin/tarnwick"));
  copyDirectory(scriptsDirectory, tree.path("Resources/scripts"));
  writeTextFile(tree.path("Resources/scripts/printer.lua"), kBoxPrinterScript);
  // A fresh update stamp: no data-file update is due, so the program never
  // reaches for the outside hosts.
  fs::create_directories(tree.path("Resources/cache/data"));
  writeTextFile(tree.path("Resources/cache/data/last_update"),
                printStamp({program_user_agent(), SystemClock().now()}));
  const std::string opener = tree.path("fakebin/xdg-open");
  writeTextFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"$TARNWICK_BENCH_OPENED.tmp\" && mv \"$TARNWICK_BENCH_OPENED.tmp\" "
                        "\"$TARNWICK_BENCH_OPENED\"\n");
  fs::permissions(opener, fs::perms::owner_all);
}

ProxyProcess::ProxyProcess(const TempTree& tree, const std::map<std::string, std::string>& settings) {
  const std::string opened = tree.path("opened");
  std::map<std::string, std::string> all{{"TARNWICK_DIRECTORY", tree.path("base/")},
                                         {"TARNWICK_PORT", "0"},
                                         {"TARNWICK_BENCH_OPENED", opened},
                                         {"PATH", tree.path("fakebin") + ":/usr/local/bin:/usr/bin:/bin"}};
  for (const auto& [name, value] : settings) all[name] = value;
  std::vector<std::string> environment = environmentWith(all);
  std::vector<std::string> argv{tree.path("bin/tarnwick")};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = tree.path("proxy-out.txt");
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argp = pointers(argv);
  std::vector<char*> envp = pointers(environment);
  const int error = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + argv[0]);

  // The opener's file appears whole (written aside, then renamed).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(opened)) {
    if (std::chrono::steady_clock::now() > until || waitpid(pid_, nullptr, WNOHANG) == pid_)
      throw std::runtime_error("the proxy did not start; its output:\n" + readWholeFile(out));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string url = readWholeFile(opened);
  const std::string prefix = "http://localhost:";
  if (!url.starts_with(prefix)) throw std::runtime_error("unexpected browser address: " + url);
  port_ = std::stoi(url.substr(prefix.size()));
}

ProxyProcess::~ProxyProcess() { kill(); }

void ProxyProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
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
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number)
    if (number == 14 || number == 15) ticks += std::stod(field);
  figures.cpuSeconds = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::istringstream status(readWholeFile(base + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) figures.rssKiB = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) figures.threads = std::stol(line.substr(8));
  }
  std::error_code error;
  for (fs::directory_iterator it(base + "/fd", error), end; !error && it != end; it.increment(error))
    ++figures.descriptors;
  return figures;
}

}  // namespace tarnwick::bench
