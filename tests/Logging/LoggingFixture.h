// A started set of log channels on a temp working directory, with a manual
// clock and a capturing console, and request records that log through them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Logging/Logging.h"
#include "Util/Console.h"
#include "Util/Settings.h"
#include "Util/TempDir.h"

namespace tarnwick::testing {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The lines of a text (each ended by a line feed).
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The working directory (with logs/info/) and the base directory of the
// database kinds, both inside one temp directory.
struct LogDirs {
  TempDir tmp;
  std::string workDir = tmp.path() + "work/";
  std::string baseDir = tmp.path() + "base/";
  LogDirs() { std::filesystem::create_directories(workDir + "logs/info"); }
  std::string infoLog(const std::string& name) const { return workDir + "logs/info/" + name; }
  std::string chatDb() const { return baseDir + "logs/chat/chat-log.sqlite3"; }
};

class LoggingTest : public ::testing::Test {
 protected:
  LogDirs dirs;
  CapturingConsole console;
  ManualClock clock{makeUtcTimestamp(2012, 5, 6, 14, 3, 27, 123456)};
  MapSettings settings{{{"TARNWICK_DIRECTORY", dirs.baseDir}}};
  Services services{console, clock, settings};
  std::unique_ptr<LogChannels> channels = startLogChannels(services, dirs.workDir);

  GlobalRefStuff& global() { return *channels->globalStuff(); }

  // A request record; chat-class records ("w") log their request lines to
  // the discard queue, as the server wires them.
  RefType makeRef(const std::string& tag = "s", std::shared_ptr<SessionDataType> session = nullptr,
                  std::optional<std::string> cookie = "PHPSESSID=abc123") {
    const auto requestLog = tag == "w" ? channels->discardQueue() : channels->textLogQueue();
    ConnectionType connection{std::move(cookie), "ua", parse_uri_or_fail("http://127.0.0.1/"), nullptr, tag, nullptr};
    return RefType{LogRefStuff{requestLog, channels->textLogQueue()}, ProcessingRefStuff{},
                   OtherRefStuff{connection, std::move(session)}, false, channels->globalStuff()};
  }

  // The lines of a text log once everything queued has been written.
  std::vector<std::string> logLines(const std::string& name) {
    EXPECT_TRUE(channels->drain(std::chrono::seconds(10)));
    return splitLines(readFile(dirs.infoLog(name)));
  }
};

}  // namespace tarnwick::testing
