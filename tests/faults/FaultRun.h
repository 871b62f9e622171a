// The running program with the default scripts against the fake game
// server, with short network time limits, and a browser of our own: each
// page a new connection to the program on 127.0.0.1.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "fakes/FakeServer.h"
#include "proxy/ProgramRun.h"

namespace tarnwick::testing {

// Seconds of TARNWICK_NETWORK_TIMEOUT and TARNWICK_EXCHANGE_TIMEOUT here.
inline constexpr int kFaultNetworkTimeout = 2;
inline constexpr int kFaultExchangeTimeout = 3;

// Script files (name below scripts/ -> text).
using ScriptFiles = std::map<std::string, std::string>;

// Writes of pages already answered reach their files soon after; this
// waits (bounded, 60 seconds) until the check holds, and says whether it did.
template <class Check>
bool eventually(Check check) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class FaultRun {
 public:
  // Lays the tree out with the default scripts, then the given ones
  // (name below scripts/ -> text), and starts the program, logged in as
  // the fake's session sess1. The network time limits are the short ones
  // above unless `longLimits` (30 seconds) is set.
  explicit FaultRun(const ScriptFiles& scripts = {}, bool longLimits = false);

  // A GET of path through the program with the session's cookie: the whole
  // answer.
  std::string page(const std::string& path);
  int port() const { return port_; }
  FakeServer& fake() { return fake_; }
  ProgramTree& tree() { return tree_; }
  RunningProgram& program() { return *program_; }
  // Ends the program with SIGKILL (by its pid) and waits for it.
  void kill();
  // Starts the program again on the same tree, after kill.
  void start();

  FakeServer fake_;
  ProgramTree tree_{true, false};
  std::unique_ptr<RunningProgram> program_;
  bool longLimits_;
  int port_ = 0;
};

}  // namespace tarnwick::testing
