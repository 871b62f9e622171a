// The update policy: when an update is due and allowed, what it prints and
// writes, and how failures are recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "Brelm/UtilTypes.h"
#include "HardcodedGameStuff/DataFileStamps.h"
#include "HardcodedGameStuff/DataFiles.h"
#include "Lua/FunctionSets.h"
#include "Util/CurrentDirectory.h"
#include "fakes/OutsideHosts.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;
using Lines = std::vector<std::string>;

class DataFileUpdateTest : public ::testing::Test, public testing::OutsideHosts {
 protected:
  const Timestamp now = clock.now();
  std::atomic<int> downloads{0};
  std::atomic<int> scripts{0};
  std::function<void()> download = [this] {
    ++downloads;
    writeFile(workDir + "cache/files/zones.json", "new");
  };
  std::function<void()> script = [this] { ++scripts; };
  DataFileUpdateGate gate;

  void run() { runDataFileUpdateIfDue(DataFileUpdateDeps{console, clock, workDir, download, script}, gate); }

  std::string stampFile(const std::string& name) const { return workDir + "cache/data/" + name; }
  // This program's stamp from `age` ago.
  std::string oursAged(long long ageMicros, const std::string& identification = "tarnwick/3.9-davuzada") const {
    return printStamp({identification, now - microseconds(ageMicros)});
  }
  void put(const std::string& name, const std::optional<std::string>& text) {
    if (text) writeFile(stampFile(name), *text);
  }
  std::optional<std::string> contents(const std::string& name) const {
    if (!fs::exists(stampFile(name))) return std::nullopt;
    return readFile(stampFile(name));
  }
};

TEST_F(DataFileUpdateTest, UpdatesWhenDueAndAllowed) {
  constexpr long long kSecond = 1000000;
  struct Case {
    const char* what;
    std::optional<std::string> lastUpdate;
    std::optional<std::string> lastAttempt;
    std::optional<std::string> infoLine;  // absent: nothing happens
  };
  const Case cases[] = {
      {"no stamps", std::nullopt, std::nullopt, "INFO: Updating data files..."},
      {"fresh", oursAged(86399 * kSecond + kSecond / 2), std::nullopt, std::nullopt},
      {"a day old", oursAged(86400 * kSecond), std::nullopt, "INFO: Updating data files... [86400s old]"},
      {"older", oursAged(90061 * kSecond + kSecond / 2), oursAged(7200 * kSecond),
       "INFO: Updating data files... [90061.5s old]"},
      {"old, attempted lately", oursAged(90061 * kSecond), oursAged(7199 * kSecond), std::nullopt},
      {"another identification", oursAged(3600 * kSecond, "tarnwick/3.8"), std::nullopt,
       "INFO: Updating data files... [3600s old]"},
      {"failed, attempted 7199 s ago", "failed", oursAged(7199 * kSecond), std::nullopt},
      {"failed, attempted 7200 s ago", "failed", oursAged(7200 * kSecond), "INFO: Updating data files..."},
      {"failed, attempted by another", "failed", oursAged(10 * kSecond, "tarnwick/3.8"),
       "INFO: Updating data files..."},
      {"failed, attempt unreadable", "failed", oursAged(10 * kSecond) + "\n\n", "INFO: Updating data files..."},
      {"one line feed", oursAged(10 * kSecond) + "\n", std::nullopt, std::nullopt},
      {"two line feeds", oursAged(10 * kSecond) + "\n\n", std::nullopt, "INFO: Updating data files..."},
      {"clock set back", oursAged(-2250000), std::nullopt, std::nullopt},
      {"attempt in the future", "failed", oursAged(-kSecond), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(workDir + "cache/data");
    fs::create_directories(workDir + "cache/data");
    put("last_update", c.lastUpdate);
    put("last_attempt", c.lastAttempt);
    console.clear();
    downloads = scripts = 0;
    run();
    if (!c.infoLine) {
      EXPECT_EQ(console.lines(), Lines{});
      EXPECT_EQ(downloads, 0);
      EXPECT_EQ(contents("last_update"), c.lastUpdate);
      EXPECT_EQ(contents("last_attempt"), c.lastAttempt);
      continue;
    }
    EXPECT_EQ(console.lines(), (Lines{*c.infoLine, "  Parsing data files.", "  Data files updated."}));
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(scripts, 1);
    EXPECT_EQ(contents("last_attempt"), oursAged(0));
    EXPECT_EQ(contents("last_update"), oursAged(0));
    // Written through temporary files, none of which is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(workDir + "cache/data"), fs::directory_iterator()), 2);
  }
}

TEST_F(DataFileUpdateTest, AFailureIsRecordedAndKeepsWhatWasDownloaded) {
  struct Case {
    const char* what;
    bool downloadFails;
    Lines lines;
    int scriptRuns;
  };
  const Case cases[] = {
      {"script", false,
       {"INFO: Updating data files...", "  Parsing data files.", "WARNING: Failed to update data files: Internal error: boom"},
       1},
      {"download", true, {"INFO: Updating data files...", "WARNING: Failed to update data files: Network error: gone"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(workDir + "cache/data");
    fs::create_directories(workDir + "cache/data");
    console.clear();
    scripts = 0;
    writeFile(workDir + "cache/files/zones.json", "old");
    download = [&] {
      writeFile(workDir + "cache/files/zones.json", "new");
      if (c.downloadFails) throw NetworkError("gone");
    };
    script = [this] {
      ++scripts;
      throw InternalError("boom");
    };
    run();
    EXPECT_EQ(console.lines(), c.lines);
    EXPECT_EQ(scripts, c.scriptRuns);
    EXPECT_EQ(contents("last_update"), "failed");
    EXPECT_EQ(contents("last_attempt"), oursAged(0));
    EXPECT_EQ(readFile(workDir + "cache/files/zones.json"), "new");
  }
}

TEST_F(DataFileUpdateTest, StampFileTroublePassesToTheCaller) {
  // A stamp that cannot be read.
  fs::create_directories(stampFile("last_update"));
  EXPECT_THROW(run(), std::system_error);
  // No cache/data to write the attempt stamp into: nothing is downloaded.
  fs::remove_all(workDir + "cache/data");
  EXPECT_THROW(run(), std::system_error);
  EXPECT_EQ(downloads, 0);
  EXPECT_EQ(console.lines(), Lines{"INFO: Updating data files..."});
}

// The production wiring: the real downloads from the fake hosts, the
// default update-datafiles.lua, and the data-file functions of the page
// scripts reading what it wrote.
TEST_F(DataFileUpdateTest, ProductionRunDownloadsDigestsAndFeedsTheScriptFunctions) {
  fs::create_directories(workDir + "scripts");
  fs::copy_file(std::string(TARNWICK_SOURCE_DIR) + "/scripts/update-datafiles.lua",
                workDir + "scripts/update-datafiles.lua");
  writeFile(workDir + "cache/data/choice-spoilers", "left over from an older script");
  const testing::CurrentDirectory inWorkDir(workDir);
  const Services services{console, clock, settings};
  const auto global = std::make_shared<GlobalRefStuff>(nullptr, nullptr, nullptr, nullptr, "key", nullptr, services,
                                                       workDir);
  updateDataFilesIfDue(*global);
  EXPECT_EQ(requestedPaths().size(), 22u);
  EXPECT_EQ(readFile(workDir + "cache/files/zones.json").substr(0, 20), "data file zones.json");
  EXPECT_EQ(console.lines(), (Lines{"INFO: Updating data files...", "  Parsing data files.", "  Data files updated."}));
  EXPECT_EQ(contents("last_update"), oursAged(0));

  // A page script's state with the common function set.
  const LuaModded::LuaStatePtr state = LuaModded::newOwnedState();
  const RefType ref{LogRefStuff{std::make_shared<LogQueue>(), std::make_shared<LogQueue>()}, ProcessingRefStuff{},
                    OtherRefStuff{}, true, global};
  install_function_sets(std::make_shared<BoundRecord>(ref), state.get(), ScriptKind::PROCESS);
  ASSERT_EQ(LuaModded::loadstring(state.get(),
                                  "return get_recipes() .. '|' .. tostring(next(get_fallback_choicespoilers()) == nil) "
                                  ".. '|' .. #get_pulverize_groups()"),
            0);
  ASSERT_EQ(LuaModded::pcall(state.get(), 0, 1, 0), 0) << LuaModded::tostring(state.get(), -1);
  EXPECT_EQ(LuaModded::tostring(state.get(), -1), "|true|0");

  // Within a day nothing more happens.
  clock.advance(std::chrono::seconds(86399));
  updateDataFilesIfDue(*global);
  EXPECT_EQ(requestedPaths().size(), 22u);
}

}  // namespace
}  // namespace tarnwick
