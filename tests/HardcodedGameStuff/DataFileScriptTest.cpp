// The host of update-datafiles.lua: how a run ends and what it prints, and
// the default script's files.
#include "HardcodedGameStuff/DataFileScript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "Logging/LoggingFixture.h"
#include "Scripting/LuaModded.h"
#include "Util/CurrentDirectory.h"
#include "Util/TempDir.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Runs scripts with the temporary directory as the current one, so a script's relative paths such
// as cache/data land there. The members are built in the order they are declared, which matters:
// workDir copies the path of tmp, and inWorkDir needs workDir. They are destroyed in reverse, so
// inWorkDir goes before the directory it names.
class DataFileScriptTest : public ::testing::Test {
 protected:
  DataFileScriptTest() { fs::create_directories(workDir + "cache/data"); }

  // The failure's display text, or "" for a run that succeeded.
  std::string run(const std::string& script) {
    // Turns a TarnwickException into its display text so that a table of cases can compare it. An
    // exception of another type passes through and fails the test.
    try {
      run_update_datafiles_code(console, script);
      return "";
    } catch (const TarnwickException& e) {
      return e.display();
    }
  }

  testing::TempDir tmp;
  std::string workDir = tmp.path();
  testing::CurrentDirectory inWorkDir{workDir};
  CapturingConsole console;
};

TEST_F(DataFileScriptTest, ARunEndsWithItsOwnMessage) {
  // A case with a failure must list at least one console line, because the loop looks at the last
  // of them to tell what kind of failure it is.
  struct Case {
    const char* what;
    std::string script;
    std::string failure;  // "" for success
    Lines firstLines;     // the console's lines before a traceback line
  };
  const Case cases[] = {
      {"empty script", "", "", {}},
      {"returned values are ignored", "return 1, {}, print", "", {}},
      {"script functions", R"(
         assert(json_to_table('{"a":[1,2]}').a[2] == 2)
         assert(table_to_json('ignored', {x = true}) == '{"x":true}')
         assert(simplexmldata_to_table('<r><c>t</c></r>').children[1].text == 't')
       )",
       "",
       {}},
      {"runtime error", "local x = 1\nerror('x')", "Internal error: [string \"local x = 1...\"]:2: x",
       {"luadatafile error!", "luadatafile error, top = 2", "luadatafile error: [string \"local x = 1...\"]:2: x"}},
      {"a script function's failure", "json_to_table({})",
       "Internal error: Native exception in json_to_table: Lua error: Wrong paramater 1",
       {"ERROR: Lua error in json_to_table: Lua error: Wrong paramater 1", "luadatafile error!",
        "luadatafile error, top = 2",
        "luadatafile error: Native exception in json_to_table: Lua error: Wrong paramater 1"}},
      {"syntax error", "x = = 1", "Internal error: [string \"x = = 1\"]:1: unexpected symbol near '='",
       {"luadatafileload error!", "luadatafileload error, top = 2",
        "luadatafileload error: [string \"x = = 1\"]:1: unexpected symbol near '='"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    console.clear();
    EXPECT_EQ(run(c.script), c.failure);
    Lines lines = console.lines();
    // A script that fails while running ends with a "luadatafile error:" line and then a
    // traceback; one that does not compile ends with "luadatafileload error:" and has no
    // traceback. The test for an empty failure comes first because back() on the empty list of a
    // successful case would be undefined.
    const bool failedWhileRunning = !c.failure.empty() && c.firstLines.back().rfind("luadatafile error:", 0) == 0;
    if (failedWhileRunning) {
      ASSERT_EQ(lines.size(), c.firstLines.size() + 1);
      // The frames below the heading are not pinned, so just the start is compared; the line is
      // then removed so the rest can be compared exactly.
      EXPECT_EQ(lines.back().rfind("traceback: \nstack traceback:", 0), 0u) << lines.back();
      lines.pop_back();
    }
    EXPECT_EQ(lines, c.firstLines);
  }
  // An error value that is no text has no message to fail with.
  EXPECT_THROW(run_update_datafiles_code(console, "error({})"), LuaModded::LuaUserError);
}

TEST_F(DataFileScriptTest, TheScriptIsReadAnewAndAMissingOneFailsBeforeAnyRun) {
  // There is no scripts directory yet, so reading the script fails with a system_error and no Lua
  // runs, which is why the console stays empty.
  EXPECT_THROW(run_update_datafiles_script(console, workDir), std::system_error);
  EXPECT_TRUE(console.lines().empty());
  fs::create_directories(workDir + "scripts");
  // Both rounds write the same path, so a script kept in memory from the first round would show up
  // as "first" again in the second.
  for (const std::string word : {"first", "second"}) {
    // Level 0 makes Lua's error add no position, so the message is exactly the word. The unnamed
    // stream closes at the end of this statement, which puts the text on disk before the run.
    std::ofstream(workDir + "scripts/update-datafiles.lua", std::ios::trunc) << "error('" + word + "', 0)";
    try {
      run_update_datafiles_script(console, workDir);
      ADD_FAILURE() << "no failure";
    } catch (const TarnwickException& e) {
      EXPECT_EQ(e.display(), "Internal error: " + word);
    }
  }
}

TEST_F(DataFileScriptTest, TheDefaultScriptReplacesEachFileWhole) {
  const std::string script = testing::readFile(std::string(TARNWICK_SOURCE_DIR) + "/scripts/update-datafiles.lua");
  const std::string data = workDir + "cache/data/";
  // Hard links to the files as they were: a file rewritten in place would
  // change its link too; a file replaced by a rename leaves it as it was.
  for (const char* name : {"recipes", "choice-spoilers", "pulverize-groups"}) {
    std::ofstream(data + name) << "old";
    // Each name now has a file and a link, so the directory holds six entries, the number expected
    // again after the run.
    fs::create_hard_link(data + name, data + name + "-before");
  }
  EXPECT_EQ(run(script), "");
  EXPECT_EQ(testing::readFile(data + "recipes"), "");
  EXPECT_EQ(testing::readFile(data + "choice-spoilers"), "[]");
  EXPECT_EQ(testing::readFile(data + "pulverize-groups"), "[]");
  for (const char* name : {"recipes", "choice-spoilers", "pulverize-groups"})
    EXPECT_EQ(testing::readFile(data + name + "-before"), "old") << name;
  // No temporary file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 6);
  EXPECT_TRUE(console.lines().empty());
}

}  // namespace
}  // namespace tarnwick
