#include "faults/FaultRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace tarnwick::testing {

FaultRun::FaultRun(const ScriptFiles& scripts, bool longLimits) : longLimits_(longLimits) {
  fake_.control("session=sess1");
  tree_.copyDefaultScripts();
  for (const auto& [name, text] : scripts)
    std::ofstream(tree_.resources() + "scripts/" + name, std::ios::binary | std::ios::trunc) << text;
  start();
}

void FaultRun::start() {
  const int network = longLimits_ ? 30 : kFaultNetworkTimeout;
  const int exchange = longLimits_ ? 30 : kFaultExchangeTimeout;
  program_ = std::make_unique<RunningProgram>(
      tree_, std::vector<std::string>{},
      std::map<std::string, std::string>{{"TARNWICK_PORT", "0"},
                                         {"TARNWICK_SERVER", fake_.baseUrl() + "/"},
                                         {"TARNWICK_NETWORK_TIMEOUT", std::to_string(network)},
                                         {"TARNWICK_EXCHANGE_TIMEOUT", std::to_string(exchange)}});
  port_ = program_->listeningPort();
}

void FaultRun::kill() { program_.reset(); }

std::string FaultRun::page(const std::string& path) {
  return talkTo(port_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nCookie: PHPSESSID=sess1; appserver=www1\r\n\r\n");
}

std::vector<std::string> databaseFiles(const std::string& root) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.path().extension() == ".sqlite3") files.push_back(entry.path().string());
  return files;
}

std::string onlyFile(const std::string& root, const std::string& suffix) {
  for (const std::string& file : databaseFiles(root))
    if (file.ends_with(suffix)) return file;
  ADD_FAILURE() << "no " << suffix << " below " << root;
  return "";
}

}  // namespace tarnwick::testing
