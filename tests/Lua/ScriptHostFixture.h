// Script-host tests: a working directory with scripts/ and started log
// channels, a game-server session, and request records whose page and
// status functions are stand-ins for the pipeline's: the page function
// hands each load to the test (pendingLoads) or answers at once, and the
// status is a fixed API status object.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Logging/LoggingFixture.h"
#include "Lua/PageScripts.h"
#include "Lua/ScriptStates.h"
#include "Util/Json.h"

namespace tarnwick::testing {

inline constexpr const char* kDefaultApiStatus =
    R"({"status":{"name":"Tester","turnsplayed":"123","ascensions":4,"daysthisrun":"2","pwd":"abc123"},)"
    R"("inventory":{"25":3,"1657":"10"}})";

// One load a script asked the page function for.
struct PageLoad {
  Uri uri;
  std::optional<Params> formParams;
  Slot<PageOutcome> outcome;
};

class ScriptHostTest : public LoggingTest {
 protected:
  std::shared_ptr<SessionDataType> session =
      std::make_shared<SessionDataType>([](const RefType&, DbAction) {}, [](const RefType&, DbAction) {});
  // Loads a script started; filled by the test when holdLoads is set, else
  // answered at once with loadAnswer.
  BlockingQueue<PageLoad> pendingLoads;
  Cell<std::vector<PageLoad>> loads;
  std::atomic<bool> holdLoads{false};
  PageResult loadAnswer{std::string("loaded\0page\xe9", 12), parse_uri_or_fail("/final.php?z=9"), {}};
  std::string apiStatus = kDefaultApiStatus;

  ScriptHostTest() { std::filesystem::create_directories(dirs.workDir + "scripts"); }
  ~ScriptHostTest() override { clear_lua_instance_cache(*session); }

  void writeScript(const std::string& path, const std::string& text) {
    std::ofstream out(dirs.workDir + path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  // A record of this session; "w" for a chat request.
  RefType ref(bool stateReadable, const std::string& tag = "s") {
    RefType r = makeRef(tag, session);
    r.stateValid = stateReadable;
    ApiStatusSlot status;
    try {
      status.set(readJson(apiStatus));
    } catch (...) {
      status.fail(std::current_exception());
    }
    r.processingStuff.statusFunction = [status](const RefType&) { return status; };
    r.processingStuff.processPageFunction = [this](const RefType&, const Uri& uri, const std::optional<Params>& p) {
      PageLoad load{uri, p, Slot<PageOutcome>()};
      loads.update([&](std::vector<PageLoad> all) {
        all.push_back(load);
        return all;
      });
      if (holdLoads) pendingLoads.push(load);
      else load.outcome.set(PageOutcome{true, loadAnswer});
      return load.outcome;
    };
    return r;
  }

  // The labels of the timed actions' entry lines, in order.
  std::vector<std::string> timedEntries() {
    std::vector<std::string> labels;
    for (const std::string& line : logLines("timing-log.txt")) {
      const auto end = line.find("] ");
      if (end != std::string::npos && end > 0 && line[end - 1] == '>') labels.push_back(line.substr(end + 2));
    }
    return labels;
  }

  // The lines of lua-log.txt without their elapsed-time prefix.
  std::vector<std::string> luaLogLabels() {
    std::vector<std::string> labels;
    for (const std::string& line : logLines("lua-log.txt")) labels.push_back(line.substr(line.find("ms] ") + 4));
    return labels;
  }

  // process-page.lua run on the record for /req.php?a=1 -> /final.php?b=2;
  // its page, or the failure as text.
  std::string process(const RefType& r, const std::string& page = "PAGE", const Params& params = {}) {
    return text(run_process_page_script(r, parse_uri_or_fail("/req.php?a=1"), parse_uri_or_fail("/final.php?b=2"),
                                        page, params));
  }

  static std::string failureMessage(const ScriptResult<std::string>& result) {
    if (const auto* failure = std::get_if<ScriptFailure>(&result)) return failure->message;
    return "no failure, result " + printValue(std::get<std::string>(result));
  }
  static std::string text(const ScriptResult<std::string>& result) {
    if (const auto* text = std::get_if<std::string>(&result)) return *text;
    const auto& failure = std::get<ScriptFailure>(result);
    return "failure: " + failure.message + "\n" + failure.traceback;
  }
};

}  // namespace tarnwick::testing
