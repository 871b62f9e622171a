/*
 * Builds a private installation of the proxy in a temp directory and runs the program from it. The
 * tree must be complete before a run starts, and has to outlive it, since the binary, the base
 * directory and the captured output lie inside it. A run picks a free port, passes it through the
 * environment, and is then polled over HTTP until it answers or ends.
 */
#include "e2e/ProxyTree.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "e2e/LoopbackHttp.h"

namespace tarnwick::testing {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kStartLimit{60};

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One try at the liveness page; false on any failure to answer it.
bool answersAlive(int port) {
  try {
    // The ten seconds replace the default of two minutes, so one stuck connection cannot use up
    // the whole start limit.
    const Response answer = loopbackExchange(port, "GET", "/tarnwick-test", std::nullopt, "", std::chrono::seconds(10));
    return answer.code == 200 && answer.body == "Tarnwick is alive.";
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

ProxyTree::ProxyTree() {
  fs::create_directories(dir_.file("bin"));
  fs::create_directories(baseDirectory());
  const fs::path built = fs::path(TARNWICK_BINARY_DIR) / "bin" / "tarnwick";
  std::error_code linkFailed;
  // A hard link cannot cross file systems; the error code overload reports that without throwing,
  // and the copy below takes over.
  fs::create_hard_link(built, binary(), linkFailed);
  if (linkFailed) fs::copy_file(built, binary());
  const fs::path scripts = fs::path(resources()) / "scripts";
  fs::create_directories(scripts);
  fs::copy(fs::path(TARNWICK_BINARY_DIR) / "Resources" / "scripts", scripts, fs::copy_options::recursive);
  // The test's scripts go second and overwrite, so a file of the same name replaces the build's
  // default.
  fs::copy(fs::path(TARNWICK_SOURCE_DIR) / "tests" / "e2e" / "scripts", scripts,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

RunningProxy::RunningProxy(const ProxyTree& tree, const std::map<std::string, std::string>& settings)
    : outputFile_(tree.path("proxy-output.txt")), port_(freeLoopbackPort()) {
  std::vector<std::string> entries{"TARNWICK_PORT=" + std::to_string(port_), "TARNWICK_LAUNCH_BROWSER=0",
                                   "TARNWICK_DIRECTORY=" + tree.baseDirectory()};
  for (const auto& [name, value] : settings) entries.push_back(name + "=" + value);
  const int outputFd = open(outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (outputFd < 0) throw std::runtime_error("cannot create " + outputFile_);
  try {
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{tree.binary()},
                                              environmentWithout({"TARNWICK_", "SSL_CERT_FILE="}, entries), outputFd);
  } catch (...) {
    close(outputFd);
    throw;
  }
  // The child holds its own copy of the descriptor, so ours is closed after success and failure
  // alike.
  close(outputFd);
}

RunningProxy::Start RunningProxy::waitUntilServing() {
  // Nothing tells when the program starts listening, so the page is asked
  // again after each short wait on the program's end.
  const auto limit = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < limit) {
    if (answersAlive(port_)) return Start::Serving;
    // A refused connection fails at once, so this wait paces the loop; it also returns early when
    // the program ends.
    if (process_->waitForExit(std::chrono::milliseconds(100))) return Start::Ended;
  }
  return Start::NoAnswer;
}

std::string RunningProxy::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::optional<int> RunningProxy::waitForExit(std::chrono::milliseconds bound) {
  return process_->waitForExit(bound);
}

std::string RunningProxy::output() const { return readWholeFile(outputFile_); }

}  // namespace tarnwick::testing
