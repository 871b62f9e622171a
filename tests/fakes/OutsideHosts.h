// The fake outside hosts (tests/fakes/fake_outside_hosts.py) with every site
// setting pointed at it, on a temporary working directory that has the
// directories start-up makes (cache/files, cache/data, logs/parsed).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Records/Records.h"
#include "Util/Clock.h"
#include "Util/Console.h"
#include "Util/Settings.h"
#include "Util/TempDir.h"
#include "fakes/FakeServer.h"

namespace tarnwick::testing {

class OutsideHosts {
 public:
  OutsideHosts() {
    for (const char* site : {"TARNWICK_SITE", "TARNWICK_USERSCRIPT_SITE", "TARNWICK_FAXBOT_SITE",
                             "TARNWICK_DATA_REPOSITORY"})
      settings.set(site, hosts.baseUrl());
    for (const char* dir : {"cache/files", "cache/data", "logs/parsed"})
      std::filesystem::create_directories(workDir + dir);
  }

  // The request line's path (with query) of every request the hosts got.
  std::vector<std::string> requestedPaths() const {
    std::vector<std::string> paths;
    for (const std::string& request : hosts.requests()) {
      std::string target = request.substr(0, request.find("\r\n"));
      target = target.substr(target.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      if (target.rfind(hosts.baseUrl(), 0) == 0) target = target.substr(hosts.baseUrl().size());
      paths.push_back(target);
    }
    return paths;
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  TempDir tmp;
  std::string workDir = tmp.path() + "work/";
  CapturingConsole console;
  ManualClock clock{makeUtcTimestamp(2012, 3, 4, 5, 6, 7, 891234)};
  MapSettings settings{{{"TARNWICK_DIRECTORY", tmp.path() + "base/"}, {"TARNWICK_NETWORK_TIMEOUT", "1"}}};
  Services services{console, clock, settings};
  FakeServer hosts{std::nullopt, "fake_outside_hosts.py"};
};

}  // namespace tarnwick::testing
