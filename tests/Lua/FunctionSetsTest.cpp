// The function sets per kind, the error wrapper and its timing line, and the
// small script functions.
#include <gmock/gmock.h>

#include <algorithm>

#include "Lua/GuardedNative.h"
#include "Lua/ScriptCall.h"
#include "Lua/ScriptHostFixture.h"
#include "Scripting/LuaTestSupport.h"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::ScriptHostTest;

// The order matters: the script reports names in list order and the tests compare the joined text,
// so a name moved here moves in the expectations too.
const std::vector<std::string> kCommon{"raw_make_href",
                                       "get_inventory_counts",
                                       "get_status_info",
                                       "json_to_table",
                                       "table_to_json",
                                       "simplexmldata_to_table",
                                       "get_fallback_choicespoilers",
                                       "get_pulverize_groups",
                                       "get_current_tarnwick_version",
                                       "get_latest_tarnwick_version",
                                       "get_shutdown_secret_key",
                                       "tarnwick_log_time_interval",
                                       "can_read_state",
                                       "list_custom_autoload_script_files",
                                       "block_lua_scripting",
                                       "parse_request_param_string",
                                       "get_recipes",
                                       "tarnwick_debug_print"};
// Functions that some kinds get and others lack. The expected strings below must name them in this
// order, whatever the order of registration.
const std::vector<std::string> kKindOnly{"get_character_name", "get_player_id",     "set_chat_state",
                                         "get_chat_state",     "set_state",         "get_state",
                                         "reset_fight_state",  "get_api_itemid_info", "raw_submit_page",
                                         "raw_async_submit_page"};

// A script function that names, in order, every global of the two lists
// that is not nil.
std::string presentGlobalsScript() {
  // Builds the inside of a Lua table constructor, 'a','b', with a trailing comma, which Lua
  // accepts.
  std::string names;
  for (const auto& list : {kCommon, kKindOnly})
    for (const auto& name : list) names += "'" + name + "',";
  // rawget looks past any metatable on _G, so a missing name gives nil and cannot raise or be made
  // up. An intercept script has to return a page and an address, hence the second result when the
  // request has a request_type.
  return "return function(r) local out = {} for _, n in ipairs({" + names +
         "}) do if rawget(_G, n) ~= nil then out[#out + 1] = n end end "
         "if r.request_type then return table.concat(out, ' '), '/x' end return table.concat(out, ' ') end";
}

// Joins with single spaces as table.concat(out, ' ') does in the script, so the two texts can be
// compared directly.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : " ") + name;
  return out;
}

TEST_F(ScriptHostTest, EachKindGetsTheCommonSetAndItsOwn) {
  for (const char* name : {"process-page", "printer", "automate", "chat", "intercept"})
    writeScript(std::string("scripts/") + name + ".lua", presentGlobalsScript());
  const RefType r = ref(true);
  const Uri u = parse_uri_or_fail("/x");
  // The trailing space separates the common names from the kind's own names appended below.
  const std::string common = joined(kCommon) + " ";
  EXPECT_EQ(text(run_chat_script(r, u, u, "", {})),
            common + "get_character_name get_player_id set_chat_state get_chat_state");
  EXPECT_EQ(text(run_process_page_script(r, u, u, "", {})),
            common + "set_state get_state reset_fight_state get_api_itemid_info");
  EXPECT_EQ(text(run_printer_script(r, u, u, "", {})), common + "get_state reset_fight_state get_api_itemid_info");
  // Shared by automate and intercept, which are expected to offer the same functions.
  const std::string automation = common + "set_state get_state get_api_itemid_info raw_submit_page raw_async_submit_page";
  EXPECT_EQ(text(run_automate_script(r, u, u, "", {})), automation);
  EXPECT_EQ(std::get<InterceptResult>(run_intercept_script(r, u, {}, "GET")).page, automation);
}

TEST_F(ScriptHostTest, WrappedFunctionsWriteOneTimingLinePerSuccess) {
  // One call succeeds and three fail, each failure in a different way: a table where a text is
  // needed, a table as the label, and a data file that does not exist. pcall keeps the script
  // going, so a single run shows all three texts.
  writeScript("scripts/process-page.lua",
              "return function(r) local v = get_current_tarnwick_version() "
              "local ok, e = pcall(json_to_table, {}) "
              "local ok2, e2 = pcall(tarnwick_log_time_interval, {}) "
              "local ok3, e3 = pcall(get_recipes) "
              "return v .. '|' .. e .. '|' .. e2 .. '|' .. e3 end");
  // No data file has been written: get_recipes fails.
  const std::string missing = "cannot open " + dirs.workDir + "cache/data/recipes: No such file or directory";
  // The failures have two shapes. An exception reads "Native exception in NAME: text", while an
  // argument error raised by Lua itself puts its text in parentheses. The console lines below keep
  // the same distinction as "Lua error" and "Lua IOerror".
  EXPECT_EQ(process(ref(true)),
            "3.9-davuzada|Native exception in json_to_table: Lua error: Wrong paramater 1|"
            "Native exception in tarnwick_log_time_interval (bad argument #1 to 'tostring' (string expected))|"
            "Native exception in get_recipes: " + missing);
  // The three failed calls leave no label, so the log counts successes only.
  EXPECT_THAT(luaLogLabels(), ElementsAre("get_current_tarnwick_version"));
  EXPECT_THAT(console.lines(),
              ElementsAre("ERROR: Lua error in json_to_table: Lua error: Wrong paramater 1",
                          "ERROR: Lua IOerror in tarnwick_log_time_interval: bad argument #1 to 'tostring' (string "
                          "expected)",
                          "ERROR: Lua error in get_recipes: " + missing));
}

TEST_F(ScriptHostTest, StateSetUpByAChatRequestWritesNoTimingLines) {
  // Calls one wrapped function and the debug print, so that both ways of writing to the log are
  // tried under the chat record.
  writeScript("scripts/chat.lua",
              "return function(r) get_current_tarnwick_version() tarnwick_debug_print('hi') return r.text end");
  const Uri u = parse_uri_or_fail("/x");
  EXPECT_EQ(text(run_chat_script(ref(false, "w"), u, u, "C", {})), "C");
  // A later ordinary request reuses the state, which keeps its chat record.
  EXPECT_EQ(text(run_chat_script(ref(true, "s"), u, u, "C", {})), "C");
  // Checked after both requests: the second would leave labels here if the log followed the
  // current request instead of the one that set the state up.
  EXPECT_THAT(luaLogLabels(), IsEmpty());
}

TEST_F(ScriptHostTest, DebugPrint) {
  // The number 5 is accepted because Lua turns numbers into strings where a string is expected; a
  // missing argument is not.
  writeScript("scripts/process-page.lua",
              "return function(r) tarnwick_debug_print('hello') tarnwick_debug_print(5) "
              "local ok, e = pcall(tarnwick_debug_print) return e end");
  // The plain Lua text without "Native exception in" shows that this function does not go through
  // the error wrapper. Lua puts '?' because a function called by pcall has no name to report.
  EXPECT_EQ(process(ref(true)), "bad argument #1 to '?' (string expected, got no value)");
  // Two lines for three calls: the refused one writes nothing.
  EXPECT_THAT(logLines("lua-log.txt"),
              ElementsAre("[     0.0ms] tarnwick_debug_print: hello", "[     0.0ms] tarnwick_debug_print: 5"));
}

TEST_F(ScriptHostTest, LogTimeInterval) {
  // One script holds four cases and r.text picks the branch; any text other than the first three
  // reaches the last line, which passes 5 as the function.
  writeScript("scripts/process-page.lua",
              "return function(r) "
              "if r.text == 'ok' then local a, b = tarnwick_log_time_interval('t', function(...) "
              "  return select('#', ...), 2 end, 'extra') return a .. ',' .. b end "
              "if r.text == 'fails' then return select(2, pcall(tarnwick_log_time_interval, 't', "
              "  function() error('inner', 0) end)) end "
              "if r.text == 'label only' then return select(2, pcall(tarnwick_log_time_interval, 't')) end "
              "return select(2, pcall(tarnwick_log_time_interval, 't', 5)) end");
  const RefType r = ref(true);
  // Taken before the first run, since setting up may already have added entries; only growth is
  // checked at the end.
  const size_t before = timedEntries().size();
  // The 0 is the callback's own argument count, so 'extra' was dropped. The 2 shows that results
  // after the first are handed back as well.
  EXPECT_EQ(process(r, "ok"), "0,2");  // f is called without the extra argument
  EXPECT_EQ(process(r, "fails"), "Native exception in tarnwick_log_time_interval: Lua error: inner");
  EXPECT_EQ(process(r, "label only"),
            "Native exception in tarnwick_log_time_interval: Lua error: tarnwick_log_time_interval needs a label and "
            "a function to call");
  EXPECT_EQ(process(r, "not callable"),
            "Native exception in tarnwick_log_time_interval: Lua error: attempt to call a number value");
  std::vector<std::string> timed;
  // Cuts each line to start one character before its first "] ", which drops the changing time
  // stamp but keeps the direction mark: a line ending in "<] lua:t (..." becomes "<] lua:t (...".
  for (const std::string& line : logLines("timing-log.txt"))
    if (line.find("lua:t") != std::string::npos) timed.push_back(line.substr(line.find("] ") - 1));
  // Three pairs for four calls. The label without a function is refused before timing starts,
  // while a callback that raises and a value that cannot be called still get their closing line.
  // The closing lines carry a duration, so only their start is compared.
  EXPECT_THAT(timed, ElementsAre(">] lua:t", StartsWith("<] lua:t ("), ">] lua:t", StartsWith("<] lua:t ("),
                                 ">] lua:t", StartsWith("<] lua:t (")));
  EXPECT_GT(timedEntries().size(), before);
}

TEST_F(ScriptHostTest, SmallFunctions) {
  std::filesystem::create_directories(dirs.workDir + "scripts/custom-autoload");
  // Only a.lua counts: the ending is compared with case, and it must be the end of the name.
  for (const char* name : {"a.lua", "b.LUA", "c.lua.txt"})
    std::ofstream(dirs.workDir + "scripts/custom-autoload/" + name) << "";
  // Puts many results into one line. table.concat takes only strings and numbers, which is why the
  // boolean goes through tostring.
  writeScript("scripts/process-page.lua",
              "return function(r) local s = get_status_info() local inv = get_inventory_counts() "
              "local files = list_custom_autoload_script_files() "
              "local x = simplexmldata_to_table('<a><b>t</b></a>') "
              "return table.concat({s.name, s.ascensions, inv[25], inv[1657], #files, files[1], "
              "tostring(can_read_state()), get_shutdown_secret_key(), table_to_json(json_to_table('[1,{\"k\":null}]')), "
              "table_to_json(1, {2}), x.name, x.children[1].text}, '|') end");
  // The null leaves its key unset, so {"k":null} becomes an empty table and is written as [].
  // table_to_json(1, {2}) gives [2] because the last argument is the one converted.
  EXPECT_EQ(process(ref(true)), "Tester|4|3|10|1|a.lua|true|" + global().shutdownSecretKey + "|[1,[]]|[2]|a|t");
  // Nine wrapped calls, with table_to_json counted twice, and each of them succeeds.
  EXPECT_EQ(luaLogLabels().size(), 9u);
}

TEST_F(ScriptHostTest, CanReadStateAnswersForTheRecordOfTheSetUp) {
  // The script reports the function's answer directly, so the two requests differ only in the ref
  // they pass.
  writeScript("scripts/chat.lua", "return function(r) return tostring(can_read_state()) end");
  const Uri u = parse_uri_or_fail("/x");
  EXPECT_EQ(text(run_chat_script(ref(false), u, u, "", {})), "false");
  // Still false although this ref is readable: the state made by the first request is used again
  // and keeps that request's answer.
  EXPECT_EQ(text(run_chat_script(ref(true), u, u, "", {})), "false");
}

TEST_F(ScriptHostTest, ApiFailuresReachTheScript) {
  // The name alone is enough for get_character_name, so the script gets past its first call and
  // the failure can be pinned on the inventory.
  apiStatus = R"({"status":{"name":"Tester"}})";  // no inventory
  writeScript("scripts/chat.lua",
              "return function(r) return get_character_name() .. '|' .. select(2, pcall(get_inventory_counts)) end");
  const Uri u = parse_uri_or_fail("/x");
  // Only the start is compared, because the text after the colon comes from the API reader.
  EXPECT_THAT(text(run_chat_script(ref(true), u, u, "", {})), StartsWith("Tester|Native exception in get_inventory_counts: "));
}

// The one-off run of the batch scripts.
TEST(OneOffRun, RunsOnceAndReportsHowItEnded) {
  CapturingConsole console;
  // The two functions cover both ends of a guarded call: one returns its result count, the other
  // throws, which must reach the script as an error text carrying the function's name.
  const std::vector<GuardedFunction> functions{{"twice", [](lua_State* L) {
                                                  LuaModded::pushinteger(L, 2 * LuaModded::tointeger(L, 1));
                                                  return 1;
                                                }},
                                               {"fails", [](lua_State*) -> int { throw InternalError("no"); }}};
  struct Case {
    std::string script;
    int loadStatus;
    int callStatus;
    std::string results;  // on success
    std::string error;    // on failure
  };
  // In Lua's status codes 3 is a syntax error and 2 a run-time error. The last case has both:
  // loading "return (" leaves a message string where the chunk should be, and the run still tries
  // to call it, hence "attempt to call a string value". The script with the NUL needs its length
  // of 12, and its result its length of 3, or both would be cut at the NUL.
  const Case cases[] = {
      {"return twice(21), 'x'", 0, 0, "42,x", ""},
      {"", 0, 0, "", ""},
      {std::string("return 'a\0b'", 12), 0, 0, std::string("a\0b", 3), ""},
      {"fails()", 0, 2, "", "Native exception in fails: Internal error: no"},
      {"error('x', 0)", 0, 2, "", "x"},
      {"return (", 3, 2, "", "attempt to call a string value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::string results;
    // The reader gets the stack positions of the first and last result. With no results the range
    // is empty and the text stays empty, as for the empty script.
    const OneOffRun run = run_script_once(console, c.script, functions, [&](lua_State* L, int first, int last) {
      for (int i = first; i <= last; ++i) results += (i > first ? "," : "") + value_text(L, i);
    });
    EXPECT_EQ(run.loadStatus, c.loadStatus);
    EXPECT_EQ(run.callStatus, c.callStatus);
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(run.errorText, c.error);
    // A traceback is present exactly when the call failed, so callers can tell the outcomes apart
    // by it.
    EXPECT_EQ(run.traceback.empty(), c.callStatus == 0);
    if (c.loadStatus != 0) {
      // Pins the stack height after a failed load, checked only there because the other cases do
      // not state one.
      EXPECT_EQ(run.loadTop, 2);
    }
  }
  // An error value that is no text is raised (the state is closed all the same).
  EXPECT_THROW(run_script_once(console, "error({})", {}, [](lua_State*, int, int) {}), LuaModded::LuaUserError);
  // The script itself succeeds here; the exception comes from the reader and must pass through to
  // the caller instead of being turned into a failed run.
  EXPECT_THROW(run_script_once(console, "return 1", {}, [](lua_State*, int, int) { throw InternalError("r"); }),
               TarnwickException);
}

}  // namespace
}  // namespace tarnwick
