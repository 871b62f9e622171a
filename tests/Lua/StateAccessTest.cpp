// State access for scripts: which sets each call takes, the exact texts of
// its refusals, and the calls reaching the state store (a real state
// database; the game server is not reached, so a change of a mirrored set
// fails after its local change).
#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "Lua/ScriptHostFixture.h"
#include "State/StateStore.h"
#include "Util/Database.h"

namespace tarnwick {
namespace {

using testing::ScriptHostTest;

// The installed page script runs the request text as Lua under pcall and answers with tostring of
// pcall's second result. A returned value and an error message therefore both arrive as page text,
// and a statement that returns nothing reads as "nil".
class StateAccessTest : public ScriptHostTest {
 protected:
  StateAccessTest() {
    writeScript("scripts/process-page.lua",
                "return function(r) local ok, e = pcall(loadstring(r.text)) return tostring(e) end");
  }
  std::string call(const std::string& statement, bool readable) { return process(ref(readable), statement); }
};

// Availability is checked before the set name: with an unreadable state even 'request' gets the
// "before state is available" text, while with a readable one it is refused by name.
TEST_F(StateAccessTest, RefusalsBeforeTheStoreIsAsked) {
  struct Case {
    std::string statement;
    bool readable;
    std::string expected;
  };
  // Statements pass through two layers of escapes: 'd\\233' in C++ is 'd\233' to Lua, a single
  // byte, which the refusal prints as a backslash and decimal digits. A state name is quoted raw
  // instead, so the quote inside a"b stands unescaped.
  const Case cases[] = {
      {"return get_state('day', 'x')", false, "Lua error: Error: Trying to get state \"x\" before state is available."},
      {"return get_state('request', 'a\"b')", false,
       "Lua error: Error: Trying to get state \"a\"b\" before state is available."},
      {"return set_state('day', 'x', '1')", false,
       "Lua error: Error: Trying to set state \"x\" before state is available."},
      {"return set_state('character', 'x', '1')", false,
       "Lua error: Error: Trying to set state \"x\" before state is available."},
      {"return get_state('request', 'x')", true, "Lua error: cannot read stateset \"request\""},
      {"return get_state('Day', 'x')", true, "Lua error: cannot read stateset \"Day\""},
      {"return get_state('d\\233', 'x')", true, "Lua error: cannot read stateset \"d\\233\""},
      {"return set_state('character', 'x', '1')", true, "Lua error: cannot write to stateset \"character\""},
      {"return set_state('request', 'x', '1')", true, "Lua error: cannot write to stateset \"request\""},
      {"return get_state('day')", true, "bad argument #2 to '?' (string expected, got no value)"},
      {"return set_state('day', 'x', {})", true, "bad argument #3 to '?' (string expected, got table)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    // The session caches Lua instances, so without this a case could run in an instance left by an
    // earlier case.
    clear_lua_instance_cache(*session);
    EXPECT_EQ(call(c.statement, c.readable), c.expected);
  }
  EXPECT_TRUE(luaLogLabels().empty());  // signature functions write no timing line
}

TEST_F(StateAccessTest, OnlyTheKindsThatMayHaveThem) {
  // select(2, ...) passes on pcall's error message. The state is readable here, so the failure
  // comes from set_state not being defined for this kind of script.
  writeScript("scripts/printer.lua",
              "return function(r) return select(2, pcall(set_state, 'day', 'x', '1')) end");
  const Uri u = parse_uri_or_fail("/x");
  EXPECT_THAT(text(run_printer_script(ref(true), u, u, "", {})), ::testing::HasSubstr("attempt to call"));
}

class StoredStateAccessTest : public StateAccessTest {
 protected:
  // The session is replaced before loadState, so that the state is loaded into the session whose
  // second callback feeds the writer. The writer member already exists when this body runs.
  StoredStateAccessTest() {
    session = std::make_shared<SessionDataType>([](const RefType&, DbAction) {},
                                                [this](const RefType&, DbAction action) {
                                                  writer.queue(std::move(action));
                                                });
    loadState(ref(true));
  }
  // The character's file below the data folder, where the store checks
  // that it still is.
  WriterThread<Database> writer{console, "tws:dbstatechan",
                                open_db_file(settings, "state", "character-Tester.state.sqlite3")};
};

TEST_F(StoredStateAccessTest, ValuesGoThroughTheStore) {
  // The steps build on each other, so their order matters. Fight states are also reachable in the
  // day set under a "fight." prefix: hp = 5 is read both ways and joined to "55". The pcall there
  // is needed because set_state raises after its local change, which would end the statement
  // before the reads. After the reset reports "false", the empty hp shows that the local part was
  // done.
  const std::vector<std::pair<std::string, std::string>> steps{
      {"return get_state('session', 'x')", ""},
      {"return set_state('session', 'x', '1')", "nil"},
      {"return get_state('session', 'x')", "1"},
      {"return set_state('session', 'x', '')", "nil"},
      {"return get_state('session', 'x')", ""},
      {"pcall(set_state, 'fight', 'hp', '5') return get_state('day', 'fight.hp') .. get_state('fight', 'hp')", "55"},
      {"return pcall(reset_fight_state)", "false"},  // the mirror is not reached
      {"return get_state('fight', 'hp')", ""},
      {"return get_state('character', 'none')", ""},
  };
  for (const auto& [statement, expected] : steps) EXPECT_EQ(call(statement, true), expected) << statement;
}

// A reload drops the session's script states; a state's finalizers run
// while it closes, and may change the state themselves.
TEST_F(StoredStateAccessTest, FinalizersOfStatesDroppedByAReloadMayChangeTheState) {
  // newproxy(true) makes a userdata with a metatable of its own, since __gc does not run for plain
  // tables here. The global keep holds it until the state closes.
  writeScript("scripts/process-page.lua",
              "keep = newproxy(true) getmetatable(keep).__gc = function() set_state('session', 'gc', 'ran') end "
              "return function(r) return 'page' end");
  EXPECT_EQ(process(ref(true)), "page");
  // 17 is the length of the replaced text, quotes included. The changed day count gives loadState
  // a reason to reload.
  apiStatus.replace(apiStatus.find(R"("daysthisrun":"2")"), 17, R"("daysthisrun":"3")");
  const RefType nextDay = ref(true);
  // A reload that waits for itself never ends: give it a generous bound,
  // and end the process rather than hang when it is stuck.
  auto reload = std::async(std::launch::async, [&] { loadState(nextDay); });
  // A failed assertion would not be enough: the future from std::async waits for its thread when
  // destroyed, so leaving the test would hang too. std::_Exit runs no destructors.
  if (reload.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "the reload did not end: its finalizer waits for the lock the reload holds\n");
    std::_Exit(1);
  }
  reload.get();
  EXPECT_EQ(getStateValue(nextDay, "session", "gc"), "ran");
}

TEST_F(StoredStateAccessTest, ChatStateFile) {
  writeScript("scripts/chat.lua", "return function(r) local ok, e = pcall(loadstring(r.text)) return tostring(e) end");
  const Uri u = parse_uri_or_fail("/x");
  const auto chat = [&](const std::string& statement) {
    // The record's state is not readable, yet the chat state calls work: they depend on their own
    // file, not on the loaded character state.
    return text(run_chat_script(ref(false, "w"), u, u, statement, {}));
  };
  EXPECT_EQ(chat("return get_chat_state('x')"), "");
  EXPECT_THAT(console.lines(), ::testing::Contains("State file chat-Tester.state does not already exist."));
  EXPECT_EQ(chat("return set_chat_state('x', '')"), "nil");
  // The value is three bytes: 'a', zero and 233 (0xE9). The expected strings give the length 3
  // because they would otherwise end at the zero byte.
  EXPECT_EQ(chat("return set_chat_state('y', 'a\\0\\233')"), "nil");
  EXPECT_EQ(chat("return get_chat_state('y')"), std::string("a\0\xe9", 3));
  EXPECT_EQ(readStateFile(services, "chat-Tester.state"), (StateSet{{"x", ""}, {"y", std::string("a\0\xe9", 3)}}));
}

// An unreadable chat-state file makes get_chat_state fail with its path,
// and set_chat_state keep it aside and write a new one.
TEST_F(StoredStateAccessTest, AnUnreadableChatStateFileIsSetAside) {
  writeScript("scripts/chat.lua", "return function(r) local ok, e = pcall(loadstring(r.text)) return tostring(e) end");
  const Uri u = parse_uri_or_fail("/x");
  const auto chat = [&](const std::string& statement) {
    return text(run_chat_script(ref(false, "w"), u, u, statement, {}));
  };
  const std::string path = dirs.baseDir + "state/chat-Tester.state";
  const std::string aside = path + ".damaged-20120506-140327";
  std::filesystem::create_directories(dirs.baseDir + "state");
  // An empty file counts as damaged, not as a set without entries; the other two are a set that
  // breaks off and bytes that are no printed set.
  for (const std::string& bytes : {std::string(), std::string("fromList [(\"x\""), std::string("\x01\xff garbage")}) {
    SCOPED_TRACE(bytes);
    // The rounds share one aside name, so the copy from the round before has to go first.
    std::filesystem::remove(aside);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_THAT(chat("return get_chat_state('x')"),
                ::testing::HasSubstr("the state file chat-Tester.state does not hold one printed set"));
    // Drops anything the failed read logged, since the check below expects exactly one line.
    console.clear();
    EXPECT_EQ(chat("return set_chat_state('x', '1')"), "nil");
    EXPECT_EQ(chat("return get_chat_state('x')"), "1");
    EXPECT_EQ(testing::readFile(aside), bytes);
    EXPECT_EQ(console.lines(), std::vector<std::string>{"ERROR: the state file " + path +
                                                        " is unreadable; it was moved aside to " + aside +
                                                        " and a new one was written."});
  }
}

}  // namespace
}  // namespace tarnwick
