// The update policy: when an update is due and allowed, what it prints and
// writes, and how failures are recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "HardcodedGameStuff/DataFileStamps.h"
#include "HardcodedGameStuff/DataFiles.h"
#include "Lua/FunctionSets.h"
#include "Util/CurrentDirectory.h"
#include "Util/UtilTypes.h"
#include "fakes/OutsideHosts.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;
using Lines = std::vector<std::string>;

// Drives the update policy with a clock that the tests move and with replaceable download and
// script steps. A test sets up stamp files, calls run(), and then compares the console lines, the
// counters and the stamps left behind.
class DataFileUpdateTest : public ::testing::Test, public testing::OutsideHosts {
 protected:
  // Read once, when the fixture is built; the base class that holds the clock is constructed
  // before this member. After a test advances the clock, this value is the old time, and so are
  // the stamps made by oursAged.
  const Timestamp now = clock.now();
  std::atomic<int> downloads{0};
  std::atomic<int> scripts{0};
  // Succeeds by default: both lists of the result are empty, meaning no file was missed. Tests
  // assign another function here to make the step fail.
  std::function<DataFilesNotUpdated()> download = [this] {
    ++downloads;
    writeFile(workDir + "cache/files/zones.json", "new");
    return DataFilesNotUpdated{};
  };
  std::function<void()> script = [this] { ++scripts; };
  DataFileUpdateGate gate;

  // The dependencies are put together on each call, so a download or script assigned since the
  // last run takes effect. The gate is the same one throughout the test.
  void run() { runDataFileUpdateIfDue(DataFileUpdateDeps{console, clock, workDir, download, script}, gate); }

  std::string stampFile(const std::string& name) const { return workDir + "cache/data/" + name; }
  // This program's stamp from `age` ago.
  std::string oursAged(long long ageMicros, const std::string& identification = "tarnwick/3.9-davuzada") const {
    // A negative age gives a stamp in the future, as after the clock has been set back.
    return printStamp({identification, now - microseconds(ageMicros)});
  }
  // With no text the file is left absent, which the policy must tell apart from a file that holds
  // something unreadable.
  void put(const std::string& name, const std::optional<std::string>& text) {
    if (text) writeFile(stampFile(name), *text);
  }
  std::optional<std::string> contents(const std::string& name) const {
    // Tested first so that a missing file comes back as nullopt and can be compared directly with
    // the optional a case started from.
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
  // The cases sit on both sides of two limits. An update is due once the last one is 86400 s old,
  // so 86399.5 s is still fresh; an attempt blocks the next for 7200 s, so 7199 s blocks and 7200
  // s does not. A last update by another identification is due at any age, and an attempt by
  // another does not block. Unreadable stamps count as none, and the age is shown just when
  // last_update could be read.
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
    // Stamps written by the previous case would decide this one, so the directory is made anew.
    fs::remove_all(workDir + "cache/data");
    fs::create_directories(workDir + "cache/data");
    put("last_update", c.lastUpdate);
    put("last_attempt", c.lastAttempt);
    console.clear();
    downloads = scripts = 0;
    run();
    // A run that is not due must leave no trace: no output, no download, and both stamps with the
    // text they had, or still absent.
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
    // The clock has not moved since the fixture was built, so a stamp of age 0 is exactly what the
    // run must write, whatever was in the file before.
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
    DataFilesNotUpdated failed;  // files the downloads could not bring
    bool scriptFails;
    Lines lines;
    int scriptRuns;
  };
  // A download that throws ends the run before the script, so there is no parsing line and no
  // script run. Files that merely could not be brought do not stop the script. In the last case
  // both happen, and the warning then gives the script's error and not the list of files.
  const Case cases[] = {
      {"script", false, {}, true,
       {"INFO: Updating data files...", "  Parsing data files.", "WARNING: Failed to update data files: Internal error: boom"},
       1},
      {"download", true, {}, false,
       {"INFO: Updating data files...", "WARNING: Failed to update data files: Network error: gone"}, 0},
      // The script still digests what there is.
      {"files kept their old copies", false, {{"faxbot.xml", "67792.user.js"}, {}}, false,
       {"INFO: Updating data files...", "  Parsing data files.",
        "WARNING: Failed to update data files: kept the old copies of faxbot.xml, 67792.user.js"},
       1},
      {"files with no copy yet", false, {{}, {"classskills.txt", "zones.json"}}, false,
       {"INFO: Updating data files...", "  Parsing data files.",
        "WARNING: Failed to update data files: no copies yet of classskills.txt, zones.json"},
       1},
      {"both kinds", false, {{"faxbot.xml"}, {"classskills.txt", "zones.json"}}, false,
       {"INFO: Updating data files...", "  Parsing data files.",
        "WARNING: Failed to update data files: kept the old copies of faxbot.xml; no copies yet of classskills.txt, "
        "zones.json"},
       1},
      {"a file kept its old copy and the script", false, {{"faxbot.xml"}, {}}, true,
       {"INFO: Updating data files...", "  Parsing data files.", "WARNING: Failed to update data files: Internal error: boom"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without stamps the update is due in every case, although the clock stands still and the case
    // before has just recorded an attempt.
    fs::remove_all(workDir + "cache/data");
    fs::create_directories(workDir + "cache/data");
    console.clear();
    scripts = 0;
    writeFile(workDir + "cache/files/zones.json", "old");
    // The lambdas refer to the current case, which is enough because run() is called within the
    // same pass of the loop.
    download = [&] {
      writeFile(workDir + "cache/files/zones.json", "new");
      // Throws after the file was written, so the check at the end shows that a failure does not
      // undo what has already arrived.
      if (c.downloadFails) throw NetworkError("gone");
      return c.failed;
    };
    script = [&] {
      ++scripts;
      if (c.scriptFails) throw InternalError("boom");
    };
    run();
    EXPECT_EQ(console.lines(), c.lines);
    EXPECT_EQ(scripts, c.scriptRuns);
    // The word does not read as a stamp, so the next run goes by last_attempt alone and may start
    // after two hours instead of a day.
    EXPECT_EQ(contents("last_update"), "failed");
    EXPECT_EQ(contents("last_attempt"), oursAged(0));
    EXPECT_EQ(readFile(workDir + "cache/files/zones.json"), "new");
  }
}

TEST_F(DataFileUpdateTest, StampFileTroublePassesToTheCaller) {
  // A stamp that cannot be read.
  fs::create_directories(stampFile("last_update"));
  // A directory stands where the stamp file should be. That is not the same as a missing stamp,
  // which would mean an update is due, so the error goes to the caller.
  EXPECT_THROW(run(), std::system_error);
  // No cache/data to write the attempt stamp into: nothing is downloaded.
  fs::remove_all(workDir + "cache/data");
  // The attempt stamp is written before the downloads. If it cannot be written the run ends there,
  // since without it nothing would hold back the next attempt.
  EXPECT_THROW(run(), std::system_error);
  EXPECT_EQ(downloads, 0);
  // One line for two runs: the first failed before announcing anything, the second after. Neither
  // turned the trouble into a warning line.
  EXPECT_EQ(console.lines(), Lines{"INFO: Updating data files..."});
}

// The production wiring: the real downloads from the fake hosts, the
// default update-datafiles.lua, and the data-file functions of the page
// scripts reading what it wrote.
TEST_F(DataFileUpdateTest, ProductionRunDownloadsDigestsAndFeedsTheScriptFunctions) {
  fs::create_directories(workDir + "scripts");
  fs::copy_file(std::string(TARNWICK_SOURCE_DIR) + "/scripts/update-datafiles.lua",
                workDir + "scripts/update-datafiles.lua");
  // The old text must be gone afterwards; the script function below has to see an empty table in
  // its place.
  writeFile(workDir + "cache/data/choice-spoilers", "left over from an older script");
  // The script's relative paths are resolved against the current directory, so this must be the
  // work directory before the update runs.
  const testing::CurrentDirectory inWorkDir(workDir);
  const Services services{console, clock, settings};
  // The update needs the services and the work directory; the null arguments are parts it does
  // without.
  const auto global = std::make_shared<GlobalRefStuff>(nullptr, nullptr, nullptr, nullptr, "key", nullptr, services,
                                                       workDir);
  updateDataFilesIfDue(*global);
  EXPECT_EQ(requestedPaths().size(), 22u);
  // The first 20 characters are exactly "data file zones.json", which leaves out the line feed and
  // the binary bytes that follow in the fake's answer.
  EXPECT_EQ(readFile(workDir + "cache/files/zones.json").substr(0, 20), "data file zones.json");
  const Lines lines = console.lines();
  // One opening line, 22 file lines and two closing lines make 25. The indexes below rely on it,
  // so a wrong count stops the test.
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[0], "INFO: Updating data files...");
  EXPECT_EQ(lines[1], "data file 1 of 22: classskills.txt: ok");
  EXPECT_EQ(lines[22], "data file 22 of 22: zones.json: ok");
  EXPECT_EQ((Lines{lines[23], lines[24]}), (Lines{"  Parsing data files.", "  Data files updated."}));
  EXPECT_EQ(contents("last_update"), oursAged(0));

  // A page script's state with the common function set.
  const LuaModded::LuaStatePtr state = LuaModded::newOwnedState();
  const RefType ref{LogRefStuff{std::make_shared<LogQueue>(), std::make_shared<LogQueue>()}, ProcessingRefStuff{},
                    OtherRefStuff{}, true, global};
  install_function_sets(std::make_shared<BoundRecord>(ref), state.get(), ScriptKind::PROCESS);
  // Joins the three results with bars. An empty recipes text, a table without entries and a list
  // of length 0 give "|true|0".
  ASSERT_EQ(LuaModded::loadstring(state.get(),
                                  "return get_recipes() .. '|' .. tostring(next(get_fallback_choicespoilers()) == nil) "
                                  ".. '|' .. #get_pulverize_groups()"),
            0);
  ASSERT_EQ(LuaModded::pcall(state.get(), 0, 1, 0), 0) << LuaModded::tostring(state.get(), -1);
  EXPECT_EQ(LuaModded::tostring(state.get(), -1), "|true|0");

  // Within a day nothing more happens.
  clock.advance(std::chrono::seconds(86399));
  // The stamp is now 86399 s old, one second short of being due, so the request total stays at 22.
  updateDataFilesIfDue(*global);
  EXPECT_EQ(requestedPaths().size(), 22u);
}

// One dead source (a 404) and one host that never answers cost only their
// own files: the run goes on, keeps their old copies (a file never
// downloaded stays absent and is told apart), runs the script over what is
// on disk, shows a line per file, and records the run as failed, so it is
// tried again two hours later.
TEST_F(DataFileUpdateTest, ADeadSourceKeepsItsOldCopyAndTheRestIsUpdated) {
  // The silent host holds the run until the exchange times out; a small value keeps that wait
  // short.
  settings.set("TARNWICK_EXCHANGE_TIMEOUT", "2");
  fs::create_directories(workDir + "scripts");
  // The script records what it found of three files.
  writeFile(workDir + "scripts/update-datafiles.lua", R"(
    local function read(name)
      local f = io.open("cache/files/" .. name, "rb")
      if not f then return "absent" end
      local text = f:read("*a")
      f:close()
      return text:sub(1, 20)
    end
    local out = assert(io.open("cache/data/recipes", "wb"))
    out:write(read("67792.user.js"), "|", read("faxbot.xml"), "|", read("zones.json"))
    out:close()
  )");
  // Of the two files that will fail, this one has an old copy and faxbot.xml has none, so a single
  // run shows both outcomes.
  writeFile(workDir + "cache/files/67792.user.js", "old user script");
  hosts.control("fail=/scripts/source/67792.user.js:404&fail=/faxbot/faxbot.xml:silent");
  const testing::CurrentDirectory inWorkDir(workDir);
  const auto global = std::make_shared<GlobalRefStuff>(nullptr, nullptr, nullptr, nullptr, "key", nullptr, services,
                                                       workDir);
  updateDataFilesIfDue(*global);

  EXPECT_EQ(requestedPaths().size(), 22u);
  // The script ran after the downloads and saw the disk as it then was: the kept copy, no
  // faxbot.xml, and the new zones.json cut to 20 characters.
  EXPECT_EQ(readFile(workDir + "cache/data/recipes"), "old user script|absent|data file zones.json");
  EXPECT_EQ(readFile(workDir + "cache/files/67792.user.js"), "old user script");
  EXPECT_FALSE(fs::exists(workDir + "cache/files/faxbot.xml"));
  const Lines lines = console.lines();
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[0], "INFO: Updating data files...");
  // The opening line is at index 0, so the index equals the file's number. Files 17 and 18 are the
  // two that failed and are checked separately below.
  for (size_t i = 1; i <= 22; ++i) {
    const std::string head = "data file " + std::to_string(i) + " of 22: ";
    EXPECT_EQ(lines[i].rfind(head, 0), 0u) << lines[i];
    if (i != 17 && i != 18) {
      EXPECT_EQ(lines[i].substr(lines[i].size() - 4), ": ok") << lines[i];
    }
  }
  EXPECT_EQ(lines[16], "data file 16 of 22: Dunmarsh.java: ok");
  EXPECT_EQ(lines[17].rfind("data file 17 of 22: faxbot.xml: no copy yet: Network error: ", 0), 0u) << lines[17];
  EXPECT_EQ(lines[18], "data file 18 of 22: 67792.user.js: kept the old copy: Network error: downloading " +
                           hosts.baseUrl() + "/scripts/source/67792.user.js gave status 404");
  EXPECT_EQ((Lines{lines[23], lines[24]}),
            (Lines{"  Parsing data files.",
                   "WARNING: Failed to update data files: kept the old copies of 67792.user.js; no copies yet of "
                   "faxbot.xml"}));
  // Two files out of 22 are enough to record the whole run as failed, although the other 20 were
  // stored.
  EXPECT_EQ(contents("last_update"), "failed");
  EXPECT_EQ(contents("last_attempt"), oursAged(0));

  // Tried again two hours later, when every source answers.
  hosts.control("clear=1");
  clock.advance(std::chrono::seconds(7199));
  // One second short of the two hours since the attempt, so nothing is requested.
  updateDataFilesIfDue(*global);
  EXPECT_EQ(requestedPaths().size(), 22u);
  clock.advance(std::chrono::seconds(1));
  console.clear();
  updateDataFilesIfDue(*global);
  // The requests add up over the test: 22 from the first run and 22 from this one, which fetches
  // every file again and not just the two that failed.
  EXPECT_EQ(requestedPaths().size(), 44u);
  EXPECT_EQ(console.lines().back(), "  Data files updated.");
  EXPECT_EQ(readFile(workDir + "cache/data/recipes"),
            "data file 67792.user|data file faxbot.xml|data file zones.json");
  // Uses the clock's present time, because the fixture's now is 7200 s behind it by this point.
  EXPECT_EQ(contents("last_update"), printStamp({"tarnwick/3.9-davuzada", clock.now()}));
}

}  // namespace
}  // namespace tarnwick
