// Script states and page-script runs: which runs use the session's cache,
// how a set-up fails, what each runner requires back and gives the script.
#include <gmock/gmock.h>

#include "Lua/ScriptHostFixture.h"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ScriptHostTest;

// Gives the page text back unchanged, so a result equal to the input shows that the set-up and the
// run both worked.
constexpr const char* kPassThrough = "return function(r) return r.text end";

// Keeps the labels that begin with the prefix, in their order. Searching backwards from position 0
// can match only at the start, so a label with the prefix further in is left out.
std::vector<std::string> matching(const std::vector<std::string>& labels, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& label : labels)
    if (label.rfind(prefix, 0) == 0) out.push_back(label);
  return out;
}

// Counts set-ups and closes over two runs to tell whether the state was shared. A cached state is
// set up once and stays open; an uncached one is set up and closed for each run, which makes 2 and
// 2. Unreadable game state rules out the cache for PROCESS but not for WHENEVER.
TEST_F(ScriptHostTest, CacheIsUsedWhenTheStateIsReadableOrTheKindIsWhenever) {
  writeScript("scripts/process-page.lua", kPassThrough);
  writeScript("scripts/chat.lua", kPassThrough);
  struct Case {
    bool readable;
    ScriptKind kind;
    int setups;  // for two runs
    int closes;
  };
  const Case cases[] = {
      {true, ScriptKind::PROCESS, 1, 0},
      {false, ScriptKind::PROCESS, 2, 2},
      {true, ScriptKind::WHENEVER, 1, 0},
      {false, ScriptKind::WHENEVER, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(scriptKindName(c.kind)) + (c.readable ? " readable" : " unreadable"));
    // Each row must start with an empty cache. Otherwise the second WHENEVER row would find the
    // state left by the first and count no set-up at all.
    clear_lua_instance_cache(*session);
    // The mark is taken after the clearing, so entries logged by earlier rows, or by the clearing
    // itself, are not counted for this one.
    const size_t before = timedEntries().size();
    const RefType r = ref(c.readable);
    for (int run = 0; run < 2; ++run) {
      // The process runner stands for the PROCESS kind and the chat runner for WHENEVER.
      const auto result = c.kind == ScriptKind::PROCESS
                              ? run_process_page_script(r, Uri{}, Uri{}, "PAGE", {})
                              : run_chat_script(r, Uri{}, Uri{}, "PAGE", {});
      EXPECT_EQ(text(result), "PAGE");
    }
    const std::string path = c.kind == ScriptKind::PROCESS ? "scripts/process-page.lua" : "scripts/chat.lua";
    auto entries = timedEntries();
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(matching(entries, "setup lua instance: ").size(), static_cast<size_t>(c.setups));
    EXPECT_EQ(matching(entries, "close lua").size(), static_cast<size_t>(c.closes));
    // Each also holds for an empty list, so this check relies on the count above having found at
    // least one entry.
    EXPECT_THAT(matching(entries, "setup lua instance: "),
                ::testing::Each("setup lua instance: " + path + "|" + scriptKindName(c.kind)));
    // One set-up for two runs means the state was cached and is still there; two mean that neither
    // run left anything behind.
    EXPECT_EQ(session->luaInstanceCache.get().size(), c.setups == 1 ? 1u : 0u);
  }
}

// Covers the two stages at which a set-up can fail: compiling the file and running its main chunk.
// Just the second has a Lua stack to trace, so the first gives an empty traceback.
TEST_F(ScriptHostTest, SetupFailuresGiveTheirPairAndCacheNothing) {
  struct Case {
    std::string script;
    std::string messagePrefix;
    bool traceback;
    std::vector<std::string> consoleStarts;
  };
  const Case cases[] = {
      {"return function(r) return r.text\n",
       "error 3 loading code (scripts/process-page.lua):\n[string \"return function(r) return r.text...\"]:2:",
       false,
       {"luaload error!", "luaload error, top = 2", "luaload error: [string"}},
      {"error(\"x\")",
       "error running loading code (scripts/process-page.lua):\n[string \"error(\"x\")\"]:1: x",
       true,
       {"lualoadcall error!", "lualoadcall error, top = 2", "lualoadcall error: [string", "traceback: \nstack"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // The lines are counted for each row, so those of the row before must go.
    console.clear();
    writeScript("scripts/process-page.lua", c.script);
    const auto result = run_process_page_script(ref(true), Uri{}, Uri{}, "PAGE", {});
    ASSERT_TRUE(std::holds_alternative<ScriptFailure>(result));
    const auto& failure = std::get<ScriptFailure>(result);
    EXPECT_THAT(failure.message, StartsWith(c.messagePrefix));
    EXPECT_EQ(failure.traceback.empty(), !c.traceback);
    if (c.traceback) {
      EXPECT_THAT(failure.traceback, HasSubstr("stack traceback:"));
    }
    const auto lines = console.lines();
    // The loop below indexes the expected starts by line number, so a difference in length has to
    // stop the test here.
    ASSERT_EQ(lines.size(), c.consoleStarts.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], StartsWith(c.consoleStarts[i]));
    EXPECT_TRUE(session->luaInstanceCache.get().empty());
    // Nothing was cached: the mended file is read by the next run.
    writeScript("scripts/process-page.lua", kPassThrough);
    EXPECT_EQ(process(ref(true)), "PAGE");
    // The run above cached the mended script. Left in place, that state would serve the next row
    // and its broken file would not be read.
    clear_lua_instance_cache(*session);
  }
}

TEST_F(ScriptHostTest, MainChunkReturnsTwoValuesOrNone) {
  // The first of two values stays on the stack until the first run removes it.
  writeScript("scripts/process-page.lua", "return 1, function(r) return r.text .. '!' end");
  EXPECT_EQ(process(ref(true)), "PAGE!");
  EXPECT_EQ(process(ref(true)), "PAGE!");
  // The line appears once for two runs: the first run reports and removes the extra value, and the
  // second finds the stack in order.
  EXPECT_THAT(console.lines(), ElementsAre("ERROR: Lua top is 2"));

  // Nothing returned: the handler stands in as the script function, so every
  // run fails the result check, and none fails in its error handling.
  clear_lua_instance_cache(*session);
  console.clear();
  writeScript("scripts/process-page.lua", "x = 1");
  // The runs share one cached state, so repeating them shows that a failed result check leaves it
  // usable for the next.
  for (int run = 0; run < 3; ++run)
    EXPECT_EQ(failureMessage(run_process_page_script(ref(true), Uri{}, Uri{}, "PAGE", {})),
              "Lua process call error, return values = [Nothing]");
  EXPECT_THAT(console.lines(), ::testing::IsEmpty());
}

TEST_F(ScriptHostTest, SetupFailuresThatAreRaised) {
  // A missing file is raised; a main chunk raising a value that is no text
  // is the script's failure (its state is closed all the same, which the
  // leak check sees).
  EXPECT_THROW(run_process_page_script(ref(true), Uri{}, Uri{}, "PAGE", {}), std::system_error);
  // The exception is also logged to the console before it reaches the caller.
  EXPECT_THAT(console.lines(), ::testing::Contains(StartsWith("log:setup lua: scripts/process-page.lua exception: ")));
  writeScript("scripts/process-page.lua", "error({})");
  // A readable record takes the path through the cache and an unreadable one the path around it.
  // The failure must read the same on both.
  for (const bool readable : {true, false})
    EXPECT_EQ(failureMessage(run_process_page_script(ref(readable), Uri{}, Uri{}, "PAGE", {})),
              "error running loading code (scripts/process-page.lua):\n(error object is a table value)");
  EXPECT_TRUE(session->luaInstanceCache.get().empty());
}

// The page and chat runners want exactly one value and intercept wants two, the second a readable
// address. Numbers count as text, so 42 gives "42". Tables, booleans and nil print as Nothing in
// the message.
TEST_F(ScriptHostTest, RunnersCheckWhatTheScriptReturned) {
  struct Case {
    std::string runner;
    std::string body;      // the script function's body
    std::string expected;  // the result, or "failure: " + message
  };
  // A bare "return" and "return nil" are told apart: the first gives the empty list [], the second
  // [Nothing]. Extra values fail even when they are nil, as in "return 'abc', nil". An empty
  // string is a valid result.
  const Case cases[] = {
      {"process", "return r.text, 5", R"(failure: Lua process call error, return values = [Just "PAGE",Just "5"])"},
      {"process", "return 42", "42"},
      {"process", "return 0.5", "0.5"},
      {"process", "return nil", "failure: Lua process call error, return values = [Nothing]"},
      {"process", "return", "failure: Lua process call error, return values = []"},
      {"process", "return 'abc', nil", R"(failure: Lua process call error, return values = [Just "abc",Nothing])"},
      {"printer", "return {}", "failure: Lua printer call error, return values = [Nothing]"},
      {"automate", "return true", "failure: Lua automate call error, return values = [Nothing]"},
      {"chat", "return", "failure: Lua chat call error, return values = []"},
      {"sendchat", "return", "failure: Lua chat call error, return values = []"},
      {"sendchat", "return ''", ""},
      {"intercept", "return 'p', '/x.php?a=1#f'", "p /x.php?a=1#f"},
      {"intercept", "return 'p'", R"(failure: Lua intercept call error, return values = [Just "p"])"},
      {"intercept", "return 'p', '/x.php', 3",
       R"(failure: Lua intercept call error, return values = [Just "p",Just "/x.php",Just "3"])"},
      {"intercept", "return 'p', nil", R"(failure: Lua intercept call error, return values = [Just "p",Nothing])"},
      {"intercept", "return 'p', 'http://[::1'", R"(failure: Lua intercept call error, unreadable URL "http://[::1")"},
  };
  // Maps the short runner names of the table to script files; only "process" differs from its
  // file's name.
  const std::map<std::string, std::string> files{
      {"process", "process-page"}, {"printer", "printer"},     {"automate", "automate"},
      {"chat", "chat"},            {"sendchat", "sendchat"}, {"intercept", "intercept"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runner + ": " + c.body);
    // Rows for the same runner rewrite the same file, and a state cached by an earlier row would
    // go on running the old function.
    clear_lua_instance_cache(*session);
    writeScript("scripts/" + files.at(c.runner) + ".lua", "return function(r) " + c.body + " end");
    const RefType r = ref(true);
    const Uri u = parse_uri_or_fail("/x.php");
    std::string got;
    // Intercept needs its own branch because its success holds a page and an address instead of a
    // single string.
    if (c.runner == "intercept") {
      const auto result = run_intercept_script(r, u, {}, "GET");
      if (const auto* ok = std::get_if<InterceptResult>(&result)) got = ok->page + " " + ok->uri.toString();
      else got = "failure: " + std::get<ScriptFailure>(result).message;
    } else {
      ScriptResult<std::string> result;
      if (c.runner == "process") result = run_process_page_script(r, u, u, "PAGE", {});
      if (c.runner == "printer") result = run_printer_script(r, u, u, "PAGE", {});
      if (c.runner == "automate") result = run_automate_script(r, u, u, "PAGE", {});
      if (c.runner == "chat") result = run_chat_script(r, u, u, "PAGE", {});
      if (c.runner == "sendchat") result = run_sendchat_script(r, u, {});
      got = text(result);
      // text() puts a newline and the traceback after a failure's message. The expected column
      // holds the message alone, so the rest is cut off; successful results are left whole.
      if (got.rfind("failure: ", 0) == 0) got = got.substr(0, got.find('\n'));
    }
    EXPECT_EQ(got, c.expected);
  }
  // A wrong result is reported only through the returned failure, unlike a Lua error, which also
  // writes to the console.
  EXPECT_THAT(console.lines(), ::testing::IsEmpty());
}

TEST_F(ScriptHostTest, ScriptErrorsLeaveTheCachedStateReady) {
  writeScript("scripts/process-page.lua",
              "return function(r) if r.text == 'boom' then error('boom') end "
              "if r.text == 'table' then error({}) end return r.text end");
  // All runs below use this readable record and so share one cached state, which is what lets an
  // earlier error affect a later run.
  const RefType r = ref(true);
  const std::string failed = process(r, "boom");
  EXPECT_THAT(failed, StartsWith("failure: error running code (scripts/process-page.lua):\n[string \"return function(r)"));
  // Two newlines stand together because text() adds one after the message and the traceback itself
  // begins with another.
  EXPECT_THAT(failed, HasSubstr(": boom\n\nstack traceback:"));
  EXPECT_THAT(console.lines(), ElementsAre("lua-call error!", "lua-call error, top = 2", StartsWith("lua-call error: "),
                                           StartsWith("call-traceback: \nstack traceback:")));
  // An error value that is no text is the script's failure too.
  EXPECT_THAT(process(r, "table"), StartsWith("failure: error running code (scripts/process-page.lua):\n"
                                              "(error object is a table value)\n"));
  // Cleared so that the last check sees only what the good run prints, such as a complaint about
  // values the failed runs left on the stack.
  console.clear();
  EXPECT_EQ(process(r, "PAGE"), "PAGE");
  EXPECT_THAT(console.lines(), ::testing::IsEmpty());  // no "ERROR: Lua top is"
}

// A script may raise a value of any type: each becomes the failure's text,
// so the page keeps its red box.
TEST_F(ScriptHostTest, ErrorValuesOfEveryTypeBecomeTheFailureText) {
  // A __tostring result is used only when it is a string. If the method raises, yields or returns
  // something else, even the number 7, the text falls back to naming the value's type. The 0 in
  // error(42, 0) keeps Lua from putting the script position before the number.
  const std::pair<std::string, std::string> cases[] = {
      {"error(nil)", "(error object is a nil value)"},
      {"error({ code = 7 })", "(error object is a table value)"},
      {"error(setmetatable({}, { __tostring = function() return 'shown\\0text' end }))",
       std::string("shown\0text", 10)},
      {"error(setmetatable({}, { __tostring = function() error('inner') end }))", "(error object is a table value)"},
      {"error(setmetatable({}, { __tostring = function() return {} end }))", "(error object is a table value)"},
      {"error(setmetatable({}, { __tostring = function() return 7 end }))", "(error object is a table value)"},
      {"error(setmetatable({}, { __tostring = function() coroutine.yield() end }))", "(error object is a table value)"},
      {"error(42, 0)", "42"},
      {"error(true)", "(error object is a boolean value)"},
      {"error(print)", "(error object is a function value)"},
  };
  for (const auto& [body, text] : cases) {
    // The printer returns one value and intercept two through different result types, so both are
    // checked for the same error text.
    for (const std::string runner : {"printer", "intercept"}) {
      SCOPED_TRACE(runner + ": " + body);
      clear_lua_instance_cache(*session);
      writeScript("scripts/" + runner + ".lua", "return function(r) " + body + " end");
      const RefType r = ref(true);
      const Uri u = parse_uri_or_fail("/x.php");
      // std::get throws if the run succeeded unexpectedly, which fails the test at this row.
      const ScriptFailure failure =
          runner == "printer" ? std::get<ScriptFailure>(run_printer_script(r, u, u, "PAGE", {}))
                              : std::get<ScriptFailure>(run_intercept_script(r, u, {}, "GET"));
      EXPECT_EQ(failure.message, "error running code (scripts/" + runner + ".lua):\n" + text);
      // The traceback is there even when the raised value is not text and cannot carry a position
      // itself.
      EXPECT_THAT(failure.traceback, HasSubstr("stack traceback:"));
    }
  }
}

TEST_F(ScriptHostTest, TracebackOfAnEarlierRunIsNotShownAgain) {
  // The second run makes the handler itself fail (it cannot store its
  // traceback), so the error skips it: its traceback must be empty, not the
  // one of the run before.
  writeScript("scripts/process-page.lua",
              "return function(r) if r.text == 'trap' then "
              "setmetatable(_G, {__newindex = function() error('no') end}) end error('failed') end");
  const RefType r = ref(true);
  const auto first = std::get<ScriptFailure>(run_process_page_script(r, Uri{}, Uri{}, "x", {}));
  EXPECT_THAT(first.traceback, HasSubstr("stack traceback:"));
  // Lua calls __newindex only for keys the table does not have yet. The trap therefore works only
  // if the traceback stored by the first run is gone from the globals by now.
  const auto second = std::get<ScriptFailure>(run_process_page_script(r, Uri{}, Uri{}, "trap", {}));
  // The script's own 'failed' is lost here: when the handler raises, Lua replaces the error with
  // this fixed text.
  EXPECT_EQ(second.message, "error running code (scripts/process-page.lua):\nerror in error handling");
  EXPECT_EQ(second.traceback, "");
}

// Each runner's input table, as the script sees it.
TEST_F(ScriptHostTest, InputTableOfEachRunner) {
  // The keys are sorted because pairs() gives them in no fixed order. The second value, '/x', is
  // there for intercept. Runners that want one value report a failure, which does not matter here
  // since only the logged line is checked.
  const std::string dump =
      "return function(r) local keys = {} for k in pairs(r) do keys[#keys + 1] = k end table.sort(keys) "
      "local out = {} for _, k in ipairs(keys) do out[#out + 1] = k .. '=' .. r[k] end "
      "tarnwick_debug_print(table.concat(out, '|')) return r.text, '/x' end";
  for (const char* name : {"process-page", "printer", "automate", "chat", "sendchat", "sentchat", "intercept"})
    writeScript(std::string("scripts/") + name + ".lua", dump);
  // The bot script is the one whose path the caller passes in; the other runners find their files
  // themselves.
  writeScript("scripts/bot.lua", dump);
  const RefType r = ref(true);
  const Uri req = parse_uri_or_fail("/req.php?a=1");
  // The host and fragment are there to show that they do not reach the script: the table has just
  // "/final.php" and "?b=2".
  const Uri fin = parse_uri_or_fail("http://h/final.php?b=2#f");
  const Params params{{"a", "1"}, {"b", "x y"}};
  run_process_page_script(r, req, fin, "PAGE", params);
  run_printer_script(r, req, fin, "PAGE", params);
  run_automate_script(r, req, fin, "PAGE", params);
  run_chat_script(r, req, fin, "PAGE", params);
  run_sendchat_script(r, req, params);
  run_sentchat_script(r, "REPLY");
  run_intercept_script(r, req, params, "POST");
  run_bot_script(r, "scripts/bot.lua");
  // In the four page runners, path and query come from the final address, while requestpath and
  // requestquery come from the request. The two addresses differ so that a mix-up would show.
  const std::string page =
      "path=/final.php|query=?b=2|raw_input_params=[(\"a\",\"1\"),(\"b\",\"x y\")]|requestpath=/req.php|"
      "requestquery=?a=1|text=PAGE";
  const std::string prefix = "tarnwick_debug_print: ";
  // The lines follow the order of the calls above. Sendchat and intercept run before there is a
  // page, so they have no path or query and an empty text, and intercept adds the request type.
  // Sentchat and bot get no request fields and an empty parameter list.
  EXPECT_THAT(luaLogLabels(),
              ElementsAre(prefix + page, prefix + page, prefix + page, prefix + page,
                          prefix + "raw_input_params=[(\"a\",\"1\"),(\"b\",\"x y\")]|requestpath=/req.php|"
                                   "requestquery=?a=1|text=",
                          prefix + "raw_input_params=[]|text=REPLY",
                          prefix + "raw_input_params=[(\"a\",\"1\"),(\"b\",\"x y\")]|request_type=POST|"
                                   "requestpath=/req.php|requestquery=?a=1|text=",
                          prefix + "raw_input_params=[]|text="));
}

TEST_F(ScriptHostTest, PagesAndParametersPassAsBytes) {
  writeScript("scripts/process-page.lua",
              "return function(r) return r.text .. '|' .. r.raw_input_params .. '|' .. #r.text end");
  // The length is given because the second byte is NUL; without it the page would be just "a".
  const std::string page("a\0b\xe9\xff", 5);
  // The literal for w is split so that the compiler does not read the 1 as part of the hex escape.
  const Params params{{"v", "a\"b\nc"}, {"w", "\xe9" "1"}, {"x", "\x0eH"}};
  // The printed form needs \& in two places: \233\&1 keeps the digit out of the number, and \SO\&H
  // keeps the two from reading as \SOH. The closing 5 is Lua's own length of the page, so the NUL
  // did not cut it.
  EXPECT_EQ(process(ref(true), page, params),
            page + R"(|[("v","a\"b\nc"),("w","\233\&1"),("x","\SO\&H")]|5)");
}

TEST_F(ScriptHostTest, LargePagesPassWholeAndTheirRunEndsWithAFullCollection) {
  // The input table is kept only in a weak table: after a run that moved a
  // page of more than 1 MB, the state's garbage is collected at once, so the
  // next run finds the entry gone; the script's own globals stay. The large
  // live string keeps Lua's own collector from starting a cycle meanwhile.
  writeScript("scripts/process-page.lua",
              "keep = string.rep('k', 16 * 1024 * 1024) collectgarbage() "
              "seen = setmetatable({}, {__mode = 'v'}) runs = 0 "
              "return function(r) runs = runs + 1 "
              "if r.text == 'ask' then return tostring(seen.last == nil) .. ' ' .. runs end "
              "seen.last = r return r.text end");
  // The size, 3145735 bytes, is well above the 1 MB limit and no multiple of 256, so the byte
  // pattern below ends partway through a cycle.
  std::string page(3 * 1024 * 1024 + 7, '\0');
  // As 7 is odd, the pattern passes through all 256 byte values before it repeats. It starts 0, 7,
  // 14, 21.
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>(i * 7 % 256);
  const RefType r = ref(true);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of page.
  EXPECT_TRUE(process(r, page) == page);
  // "true" says the weak entry was collected. The 2 says the same state served both runs, as a new
  // one would have started counting again.
  EXPECT_EQ(process(r, "ask"), "true 2");
  // A large page changed, or returned beside another value.
  writeScript("scripts/automate.lua", "return function(r) return string.sub(r.text, 2) .. '!' end");
  const Uri uri = parse_uri_or_fail("/a.php");
  // The script drops the first byte and adds one at the end, so the result is a new string of the
  // same length and not the input handed back.
  EXPECT_TRUE(text(run_automate_script(r, uri, uri, page, {})) == page.substr(1) + "!");
  writeScript("scripts/printer.lua", "return function(r) return r.text, 5 end");
  const std::string failed = text(run_printer_script(r, uri, uri, page, {}));
  // These are the printed names of the page's first four bytes: 0, 7, 14 and 21.
  EXPECT_THAT(failed, StartsWith("failure: Lua printer call error, return values = [Just \"\\NUL\\a\\SO\\NAK"));
  // The closing newline is the one text() puts before the traceback, which is empty because no Lua
  // error was raised.
  EXPECT_THAT(failed, ::testing::EndsWith("\",Just \"5\"]\n"));
  // The large page comes back whole also from intercept.lua, through
  // raw_submit_page.
  loadAnswer.body = page;
  // raw_submit_page returns a page and its address, exactly the two values an intercept script has
  // to give, so the call can be returned directly.
  writeScript("scripts/intercept.lua", "return function(r) return raw_submit_page('GET', '/a.php') end");
  const auto intercepted = run_intercept_script(r, parse_uri_or_fail("/a.php"), {}, "GET");
  ASSERT_TRUE(std::holds_alternative<InterceptResult>(intercepted));
  EXPECT_TRUE(std::get<InterceptResult>(intercepted).page == page);
}

}  // namespace
}  // namespace tarnwick
