// The built proxy laid out as installed in a temp directory, and run from
// there against a game server of the test.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Util/TempDir.h"
#include "e2e/ChildProcess.h"

namespace tarnwick::testing {

// bin/tarnwick (a hard link to, or a copy of, the built program) beside
// Resources/, its working directory, whose scripts/ holds the build's
// default scripts with the files of tests/e2e/scripts/ laid over them.
class ProxyTree {
 public:
  ProxyTree();
  std::string binary() const { return dir_.file("bin/tarnwick"); }
  // The program's working directory, ending in "/".
  std::string resources() const { return dir_.file("Resources/"); }
  // TARNWICK_DIRECTORY of the program, ending in "/".
  std::string baseDirectory() const { return dir_.file("base/"); }
  std::string path(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
};

// The proxy started from a tree: TARNWICK_PORT a free port of 127.0.0.1,
// TARNWICK_LAUNCH_BROWSER=0, TARNWICK_DIRECTORY the tree's base directory,
// and the given settings (the game server's and other hosts' addresses, a
// trusted root as SSL_CERT_FILE) on the test's environment without its own
// TARNWICK_ settings and SSL_CERT_FILE. Standard output and error go to a
// file of the tree. Killed by its pid when it still runs at destruction.
class RunningProxy {
 public:
  RunningProxy(const ProxyTree& tree, const std::map<std::string, std::string>& settings);

  enum class Start {
    Serving,    // "/tarnwick-test" answered "Tarnwick is alive."
    Ended,      // the program ended without answering
    NoAnswer,   // it still runs but did not answer within a minute
  };
  // Asks "/tarnwick-test" until it answers, the program ends or a minute
  // has passed; between tries it waits on the program's end.
  Start waitUntilServing();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path) const;
  // Waits at most `bound` for the program to end: its wait status, or
  // nothing while it still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds bound);
  // What the program printed so far.
  std::string output() const;

 private:
  std::string outputFile_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tarnwick::testing
