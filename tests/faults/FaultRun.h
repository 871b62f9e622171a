// The running program with the default scripts against the fake game
// server, with short network time limits, and a browser of our own: each
// page a new connection to the program on 127.0.0.1.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>
#include <map>
#include <memory>
#include <string>

#include "fakes/FakeServer.h"
#include "proxy/ProgramRun.h"
#include "Util/Eventually.h"

namespace tarnwick::testing {

// Seconds of TARNWICK_NETWORK_TIMEOUT and TARNWICK_EXCHANGE_TIMEOUT here.
inline constexpr int kFaultNetworkTimeout = 2;
inline constexpr int kFaultExchangeTimeout = 3;

// Script files (name below scripts/ -> text).
using ScriptFiles = std::map<std::string, std::string>;

class FaultRun {
 public:
  // Lays the tree out with the default scripts, then the given ones
  // (name below scripts/ -> text), and starts the program, logged in as
  // the fake's session sess1. The network time limits are the short ones
  // above unless `longLimits` (30 seconds) is set.
  explicit FaultRun(const ScriptFiles& scripts = {}, bool longLimits = false);
  // With these limits: TARNWICK_NETWORK_TIMEOUT and TARNWICK_EXCHANGE_TIMEOUT.
  FaultRun(const ScriptFiles& scripts, int networkTimeout, int exchangeTimeout);

  // A GET of path through the program with the session's cookie (of the
  // fake's session sid): the whole answer.
  std::string page(const std::string& path, const std::string& sid = "sess1");
  int port() const { return port_; }
  FakeServer& fake() { return fake_; }
  ProgramTree& tree() { return tree_; }
  RunningProgram& program() { return *program_; }
  // Waits (up to 60 seconds) until the character's page-load log holds
  // that many rows: by then the pages answered so far have sent the game
  // server every request they send.
  bool waitForPageLoadRows(long rows);
  // Ends the program with SIGKILL (by its pid) and waits for it.
  void kill();
  // Starts the program again on the same tree, after kill.
  void start();

  FakeServer fake_;
  ProgramTree tree_{true, false};
  std::unique_ptr<RunningProgram> program_;
  int networkTimeout_;
  int exchangeTimeout_;
  int port_ = 0;
};

// The ".sqlite3" files below root, at any depth.
std::vector<std::string> databaseFiles(const std::string& root);
// The one of them whose name ends in suffix; fails the test without one.
std::string onlyFile(const std::string& root, const std::string& suffix);


}  // namespace tarnwick::testing
