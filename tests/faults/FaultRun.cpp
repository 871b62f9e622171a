/*
 * Runs the program against the fake game server and plays its browser. The constructor sets the
 * fake's session and writes the scripts before start() launches the program, pointed at the fake;
 * page() then talks to the port that start() recorded. The fake and the tree outlive kill(), so a
 * restarted program finds the same files.
 */
#include "faults/FaultRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Util/Console.h"
#include "Util/Database.h"

namespace tarnwick::testing {

FaultRun::FaultRun(const ScriptFiles& scripts, bool longLimits)
    : FaultRun(scripts, longLimits ? 30 : kFaultNetworkTimeout, longLimits ? 30 : kFaultExchangeTimeout) {}

FaultRun::FaultRun(const ScriptFiles& scripts, int networkTimeout, int exchangeTimeout)
    : networkTimeout_(networkTimeout), exchangeTimeout_(exchangeTimeout) {
  fake_.control("session=sess1");
  tree_.copyDefaultScripts();
  // Truncates, so a script named like a default one, such as process-page.lua, replaces it.
  for (const auto& [name, text] : scripts)
    std::ofstream(tree_.resources() + "scripts/" + name, std::ios::binary | std::ios::trunc) << text;
  start();
}

void FaultRun::start() {
  // Call kill() first: the assignment destroys an old program only after the new one has been
  // started on the same tree. Port 0 lets the system choose, so port() may differ after a restart.
  program_ = std::make_unique<RunningProgram>(
      tree_, std::vector<std::string>{},
      std::map<std::string, std::string>{{"TARNWICK_PORT", "0"},
                                         {"TARNWICK_SERVER", fake_.baseUrl() + "/"},
                                         {"TARNWICK_NETWORK_TIMEOUT", std::to_string(networkTimeout_)},
                                         {"TARNWICK_EXCHANGE_TIMEOUT", std::to_string(exchangeTimeout_)}});
  port_ = program_->listeningPort();
}

bool FaultRun::waitForPageLoadRows(long rows) {
  CapturingConsole console;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    try {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(tree_.baseDirectory())) {
        if (!entry.path().string().ends_with(".ascension-log.sqlite3")) continue;
        Database db(entry.path().string());
        // Needs the exact count: a log already holding 3 rows when 2 are awaited runs into the
        // time limit and gives false.
        if (std::stol(*query_db(console, db, "SELECT COUNT(*) FROM pageloads")[0][0]) == rows) return true;
      }
    } catch (const std::exception&) {
      // The file or its table is not there yet.
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void FaultRun::kill() { program_.reset(); }

std::string FaultRun::page(const std::string& path, const std::string& sid) {
  return talkTo(port_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nCookie: PHPSESSID=" + sid + "; appserver=www1\r\n\r\n");
}

std::vector<std::string> databaseFiles(const std::string& root) {
  std::vector<std::string> files;
  // Compares the last extension only: "a.state.sqlite3" is listed, "a.sqlite3-wal" is not.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.path().extension() == ".sqlite3") files.push_back(entry.path().string());
  return files;
}

std::string onlyFile(const std::string& root, const std::string& suffix) {
  for (const std::string& file : databaseFiles(root))
    if (file.ends_with(suffix)) return file;
  // Not fatal: the test goes on with an empty path.
  ADD_FAILURE() << "no " << suffix << " below " << root;
  return "";
}

}  // namespace tarnwick::testing
