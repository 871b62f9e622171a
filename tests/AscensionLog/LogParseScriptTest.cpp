// The host of parselog.lua through real Lua over a three-row page-load
// database: the row functions, and how a run ends.
#include "AscensionLog/LogParseScript.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "AscensionLog/LogFixtures.h"
#include "Logging/PageLoadLog.h"
#include "Util/Md5.h"
#include "Util/PrintedNotation.h"
#include "Util/TempDir.h"
#include "Util/UtilTypes.h"

namespace tarnwick {
namespace {

using Lines = std::vector<std::string>;

// The explicit length keeps the zero byte: four letters, the zero and 0xff make 6. Without it the
// text would end at "page".
const std::string kPageBytes("page\0\xff", 6);

// Each case runs a short script against the same three rows and compares what comes back as text.
// Row 1 is complete, row 2 has an unreadable parameter list and nulls, and row 3 has no
// retrievedurl and a page that is not plain text.
class LogParseScriptTest : public ::testing::Test {
 protected:
  LogParseScriptTest() {
    // The members are already built when this body runs, so the database is open. The rows are
    // numbered 1 to 3 in the order of the inserts, and the tests address them by these numbers.
    exec_db(console, db, kPageloadsTableStatement);
    const std::string insert =
        "INSERT INTO pageloads(time, sessionid, requestedurl, retrievedurl, parameters, statusafter, pagetext) "
        "VALUES('t', 's', ?, ?, ?, ?, ?);";
    exec_db(console, db, insert,
            {"/a.php?x=1&y=2", "/b.php?x=3", printValue(Params{{"y", "4"}}), "{\"status\":{}}", "page one"});
    exec_db(console, db, insert, {"http://h/fight.php?a=%41+b", "/fight.php", "not a printed list", std::nullopt,
                                  std::nullopt});
    exec_db(console, db, insert, {"/c.php", std::nullopt, std::nullopt, std::nullopt, kPageBytes});
  }

  LogParseResult parse(const std::string& script) {
    // Cleared for each run, so console.lines() holds the output of the latest script only. The
    // database is not reset, so what one script did to it would show in the next.
    console.clear();
    return run_parselog_code(console, db, script);
  }

  // The JSON text of what the script returned, or "failure: " + the failure.
  std::string json(const std::string& script) {
    // The prefix lets one expected string cover both outcomes and keeps a failure from passing as
    // a result.
    const LogParseResult result = parse(script);
    return result.failure ? "failure: " + *result.failure : result.json;
  }

  // The order of these members matters: db needs the path from tmp to open its file, and being
  // destroyed in reverse order it closes before tmp goes.
  testing::TempDir tmp;
  CapturingConsole console;
  Database db{tmp.path() + "log.sqlite3"};
};

TEST_F(LogParseScriptTest, GetLineTextGivesOneColumnOfOneRow) {
  struct Case {
    std::string row;  // Lua expression
    std::string column;
    std::string result;
  };
  const std::string refused =
      "failure: Native exception in get_line_text: Internal error: get_line_text: no such column: ";
  // The row may be a number or a string that reads as one, and 2.9 is cut to 2. A row that does
  // not exist, such as 0 or 4, gives nil and not an error. Column names must match exactly: a
  // trailing space, capitals or a list of columns is refused, although SQL itself would accept
  // them. "idx" passes this check but gives nil.
  const Case cases[] = {
      {"1", "pagetext", R"(["page one"])"},
      {"'1'", "requestedurl", R"(["/a.php?x=1&y=2"])"},
      {"2.9", "parameters", R"(["not a printed list"])"},
      {"1", "idx", R"(["nil"])"},
      {"2", "statusafter", R"(["nil"])"},
      {"4", "pagetext", R"(["nil"])"},
      {"0", "time", R"(["nil"])"},
      {"1", "pagetext ", refused + "\"pagetext \""},
      {"1", "pagetext, idx", refused + "\"pagetext, idx\""},
      {"1", "PAGETEXT", refused + "\"PAGETEXT\""},
      {"1", "", refused + "\"\""},
      {"1", "idx FROM pageloads; DROP TABLE pageloads; --",
       refused + "\"idx FROM pageloads; DROP TABLE pageloads; --\""},
      {"'one'", "pagetext", "failure: Native exception in get_line_text: Lua error: Wrong paramater 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row + " " + c.column);
    // The column is written as a quoted Lua string, so quotes or SQL in it cannot change the
    // script. A nil would vanish from the returned table, hence the word 'nil' in its place.
    EXPECT_EQ(json("local v = get_line_text(" + c.row + ", " + quoteText(c.column) + ") return {v or 'nil'}"),
              c.result);
  }
  // Compared inside Lua, so that the zero byte and 0xff need not pass through JSON. It also reads
  // the table after the case with DROP TABLE in its column name, which shows that the table is
  // still there.
  EXPECT_EQ(json("return {get_line_text(3, 'pagetext') == '" + std::string("page\\0\\255") + "'}"), "[true]");
  EXPECT_EQ(json("return get_log_lines()"), "[1,2,3]");
}

TEST_F(LogParseScriptTest, GetLineAllparamsJoinsTheUrlsAndTheStoredParameters) {
  struct Case {
    int row;
    std::string result;
  };
  // For row 1 the requested URL gives x=1 and y=2, the retrieved one replaces x with 3, and the
  // stored list replaces y with 4. For row 2 "%41+b" decodes to "A b".
  const Case cases[] = {
      {1, R"(["x=3","y=4"])"},  // a later pair wins
      {2, R"(["a=A b"])"},      // an unreadable stored list adds nothing
      {4, R"(["nil"])"},
      {3, "failure: Native exception in get_line_allparams: row 3 of the page-load log has no retrievedurl text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    // Lua's pairs has no fixed order, so the pairs are sorted before they are compared. A missing
    // row gives nil, which the script reports separately from an empty table.
    EXPECT_EQ(json("local t = get_line_allparams(" + std::to_string(c.row) +
                   ") if t == nil then return {'nil'} end "
                   "local out = {} for k, v in pairs(t) do out[#out + 1] = k .. '=' .. v end "
                   "table.sort(out) return out"),
              c.result);
  }
}

TEST_F(LogParseScriptTest, ARunGivesItsJsonOrItsFailureAndTheLogInfo) {
  // The expected key is the MD5 of the text the script passes, not the text itself. The name has a
  // two-byte UTF-8 letter, which the scripts write as the decimal escapes 195 and 169.
  const LogInfo info{12, "T\xc3\xa9ster", 5, md5_hex("key source")};
  struct Case {
    const char* what;
    std::string script;
    std::string json;
    std::optional<std::string> failure;
    std::optional<LogInfo> logInfo;
  };
  // Numbers are accepted as text and cut to whole ones: '5' gives 5 and 12.7 gives 12. An empty
  // table becomes "[]". In the case of the script functions, 'a b' has no path, so the nil at the
  // end leaves three elements. Log info survives a later error, but a call refused for a missing
  // argument stores none.
  const Case cases[] = {
      {"a result without log info", "return {a = 1}", R"({"a":1})", std::nullopt, std::nullopt},
      {"the last result counts", "return 'x', {b = true}", R"({"b":true})", std::nullopt, std::nullopt},
      {"log info", "set_log_info(12, 'T\\195\\169ster', '5', 'key source') return {}", "[]", std::nullopt, info},
      {"the last log info counts",
       "set_log_info(1, 'A', 1, 'k') set_log_info(12.7, 'T\\195\\169ster', 5, 'key source') return {}",
       "[]", std::nullopt, info},
      {"script functions",
       "return {json_to_table('{\"k\":[1,\"v\"]}'), get_url_path('/a/b.php?x=1'), get_url_path('http://h:1/c#f'), "
       "get_url_path('a b')}",
       R"([{"k":[1,"v"]},"/a/b.php","/c"])", std::nullopt, std::nullopt},
      {"a Lua error keeps the log info", "set_log_info(12, 'T\\195\\169ster', 5, 'key source') error('boom', 0)", "",
       "boom", info},
      {"a failing function", "set_log_info(12, 'T\\195\\169ster', 5)", "",
       "Native exception in set_log_info: Lua error: Wrong paramater 4", std::nullopt},
      {"a syntax error", "return (", "", "[string \"return (\"]:1: unexpected symbol near '<eof>'", std::nullopt},
      {"an error value that is no text", "error({})", "", "parselog.lua raised an error value that is not text",
       std::nullopt},
      {"no result", "local x = 1", "", "parselog.lua returned no value", std::nullopt},
      {"a result with no JSON form", "return {f = print}", "",
       "the parsed log has no JSON form: Lua error: Unhandled type for lua_to_jsvalue: TFUNCTION", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LogParseResult result = parse(c.script);
    EXPECT_EQ(result.json, c.json);
    EXPECT_EQ(result.failure, c.failure);
    // Checked on its own because the comparison of the fields below is skipped when either side
    // has no log info.
    EXPECT_EQ(result.logInfo.has_value(), c.logInfo.has_value());
    if (result.logInfo && c.logInfo) {
      EXPECT_EQ(result.logInfo->playerId, c.logInfo->playerId);
      EXPECT_EQ(result.logInfo->characterName, c.logInfo->characterName);
      EXPECT_EQ(result.logInfo->ascensionNumber, c.logInfo->ascensionNumber);
      EXPECT_EQ(result.logInfo->secretKey, c.logInfo->secretKey);
    }
    const Lines lines = console.lines();
    ASSERT_FALSE(lines.empty());
    if (!c.failure) {
      // A successful run prints exactly one line, with the length of its JSON.
      EXPECT_EQ(lines, Lines{"json length: " + std::to_string(c.json.size())});
    } else {
      // A failure prints several lines, so only the one with the message is looked for; the next
      // test compares the others.
      EXPECT_NE(std::find(lines.begin(), lines.end(), "lualog error: " + *c.failure), lines.end());
    }
  }
}

TEST_F(LogParseScriptTest, FailureLinesOfARunningAndOfACompilingScript) {
  // An error raised while running prints four lines, the last a traceback. Only the start of that
  // one is checked before it is taken off, since the rest depends on the Lua call stack. The
  // script has two lines, so Lua names it by its first line and "...".
  parse("local x = 1\nerror('boom')");
  Lines lines = console.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3].rfind("traceback: \nstack traceback:", 0), 0u) << lines[3];
  lines.pop_back();
  EXPECT_EQ(lines, (Lines{"lualog error!", "lualog error, top = 2",
                          "lualog error: [string \"local x = 1...\"]:2: boom"}));
  // A script that does not compile never runs, so there is no traceback and only three lines
  // remain.
  parse("x = = 1");
  EXPECT_EQ(console.lines(), (Lines{"lualog error!", "lualog error, top = 2",
                                    "lualog error: [string \"x = = 1\"]:1: unexpected symbol near '='"}));
}

TEST_F(LogParseScriptTest, AMissingScriptFailsBeforeAnyRun) {
  // The temporary directory holds no script. The failure comes as an exception and not in a
  // LogParseResult, and nothing has been printed by then.
  EXPECT_THROW(run_parselog_script(console, db, tmp.path()), std::system_error);
  EXPECT_TRUE(console.lines().empty());
}

}  // namespace
}  // namespace tarnwick
