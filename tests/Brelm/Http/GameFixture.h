// A game-server session against the fake game server: started log
// channels on a temp working directory, a session with its page-class
// worker, and request records whose page functions are the real game-server
// requests. The status function stands in for the page pipeline's: it
// hands out the session's current API-status holder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Brelm/Api.h"
#include "Brelm/Http.h"
#include "Brelm/HttpLowlevel.h"
#include "Logging/Logging.h"
#include "Util/Console.h"
#include "Util/Settings.h"
#include "Util/TempDir.h"
#include "fakes/FakeServer.h"

namespace tarnwick::testing {

inline std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

class GameTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string workDir = tmp.path() + "work/";
  CapturingConsole console;
  ManualClock clock{makeUtcTimestamp(2012, 5, 6, 14, 3, 27, 123456)};
  MapSettings settings{{{"TARNWICK_DIRECTORY", tmp.path() + "base/"}, {"TARNWICK_NETWORK_TIMEOUT", "5"}}};
  Services services{console, clock, settings};
  std::unique_ptr<LogChannels> channels = [this] {
    std::filesystem::create_directories(workDir + "logs/info");
    return startLogChannels(services, workDir);
  }();
  FakeServer fake;
  std::shared_ptr<RequestChannel> pageChannel = startSlowConnChan(console);
  std::shared_ptr<Cell<Timestamp>> pageLastEnd = std::make_shared<Cell<Timestamp>>(clock.now());
  std::shared_ptr<SessionDataType> session =
      std::make_shared<SessionDataType>([](const RefType&, DbAction) {}, [](const RefType&, DbAction) {});

  // Tests that start a status reload wait for it before they end.
  ~GameTest() override { pageChannel->close(); }

  RequestContext context(std::optional<std::string> cookie = std::nullopt) const {
    return RequestContext{std::move(cookie), "UA", parse_uri_or_fail(fake.baseUrl())};
  }

  RefType makeRef(std::optional<std::string> cookie = "PHPSESSID=sess1", std::string base = "") {
    ConnectionType connection{std::move(cookie), "UA", parse_uri_or_fail(base.empty() ? fake.baseUrl() : base),
                              pageLastEnd,       "s",  pageChannel};
    ProcessingRefStuff processing{nullptr, gameServerRetrieve(workDir),
                                  [](const RefType& r) { return refSessionData(r)->apiStatusVar.get(); }};
    return RefType{LogRefStuff{channels->textLogQueue(), channels->textLogQueue()}, processing,
                   OtherRefStuff{connection, session}, false, channels->globalStuff()};
  }

  // The fake's game state with a logged-in session "sess1".
  void loggedIn() { fake.control("session=sess1"); }

  std::vector<std::string> httpLogLines() {
    EXPECT_TRUE(channels->drain(std::chrono::seconds(10)));
    std::ifstream in(workDir + "logs/info/http-log.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

}  // namespace tarnwick::testing
