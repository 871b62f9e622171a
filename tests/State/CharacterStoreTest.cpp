// Loading and storing the character's state sets, and single variables,
// on a real SQLite database with a stub status and game server.
#include "State/CharacterStore.h"

#include <gmock/gmock.h>

#include "State/ServerCopy.h"
#include "State/StateTestSupport.h"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::failureOrNone;
using testing::StatusFields;

// Checks a character's state sets end to end, with the database rows, console lines and server
// posts observed alongside the returned values. A load works out an identity from the status and
// the session cookie, reads the tables for it and leaves the identity and sets as one pair in the
// session. Later reads, changes and stores work on that pair, so a test must call loadState() or
// hold() before them, or they fail. The tests share the fixture's session, status, database and
// console, and those that loop over cases put back what an earlier case changed.
class LocalStateTest : public testing::StoreTest {
 public:
  // The instance pointer may be null because the tests look only at whether the entry is still
  // there. A load that really reads empties this cache, while a load answered from the held pair
  // leaves it alone.
  void cacheOneScriptState() { session->luaInstanceCache.set({{{"scripts/x.lua", ScriptKind::PROCESS}, nullptr}}); }
};

TEST_F(LocalStateTest, LoadingTwiceWithOneIdentityReadsOnce) {
  db.fill("character", {{"c", "1"}});
  db.fill("ascension_5", {{"a", "2"}});
  db.fill("day_5_2", {{"d", "3"}});
  // The character row matters: with it the stored session rows are taken as they are, and without
  // it the load would answer with variables built from the status.
  db.fill(sessionTable(), {{"character", "Hero"}, {"s", "4"}});
  cacheOneScriptState();

  // The sets stand in the order request, session, character, ascension, day. Request starts empty
  // because a load has no table to read it from.
  EXPECT_EQ(store().loadState(), (LoadedState{{}, {{"character", "Hero"}, {"s", "4"}}, {{"c", "1"}}, {{"a", "2"}},
                                             {{"d", "3"}}}));
  EXPECT_THAT(console.lines(), ElementsAre("INFO: Loading local state from database..."));
  EXPECT_THAT(session->luaInstanceCache.get(), IsEmpty());
  EXPECT_EQ(session->characterState.get()->first, identity());

  // A fresh load would return an empty request set, so finding this variable afterwards proves
  // that the held state was returned.
  store().setStateValue("request", "r", "kept");
  cacheOneScriptState();
  console.clear();
  // Taken after setStateValue, so that anything that call queued is not counted against the second
  // load.
  const int queued = db.queued.load();
  EXPECT_EQ(store().loadState().request, (StateSet{{"r", "kept"}}));
  EXPECT_EQ(db.queued.load(), queued) << "the second load touched the database";
  EXPECT_THAT(console.lines(), IsEmpty());
  EXPECT_EQ(session->luaInstanceCache.get().size(), 1u);
}

TEST_F(LocalStateTest, ANewIdentityLoadsItsOwnTables) {
  db.fill("day_5_2", {{"d", "day 2"}});
  db.fill("day_5_3", {{"d", "day 3"}});
  db.fill("day_6_1", {{"d", "ascension 6"}});
  db.fill("ascension_5", {{"a", "5"}});
  db.fill("ascension_6", {{"a", "6"}});
  const StatusFields start;
  struct Case {
    std::string what;
    // Gets the session id as well as the status fields, because both go into the identity: name,
    // ascension, day and session id. A change to one of the four must cause a reload.
    std::function<void(StatusFields&, std::string&)> change;
    StateSet day;
    StateSet ascension;
  };
  // The last two cases read the same day_5_2 and ascension_5 rows as before, since those table
  // names carry neither the cookie nor the character. Only the emptied request set and script
  // cache show that a reload took place.
  const Case cases[] = {
      {"a new day", [](StatusFields& f, std::string&) { f.daysThisRun = 3; }, {{"d", "day 3"}}, {{"a", "5"}}},
      {"a new ascension",
       [](StatusFields& f, std::string&) {
         f.ascensionNumber = 6;
         f.daysThisRun = 1;
       },
       {{"d", "ascension 6"}},
       {{"a", "6"}}},
      {"a new session cookie", [](StatusFields&, std::string& sid) { sid = md5_hex("sess2"); }, {{"d", "day 2"}},
       {{"a", "5"}}},
      {"another character", [](StatusFields& f, std::string&) { f.name = "Other"; }, {{"d", "day 2"}}, {{"a", "5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new session and the starting status keep one case's held pair, day or cookie from leaking
    // into the next, whose change would otherwise be measured from the wrong identity.
    session = newSession();
    status.fields.set(start);
    sessionId = md5_hex("sess1");
    store().loadState();
    store().setStateValue("request", "r", "1");
    cacheOneScriptState();

    status.change([&](StatusFields& f) { c.change(f, sessionId); });
    const LoadedState loaded = store().loadState();
    const StatusFields now = status.fields.get();
    EXPECT_THAT(loaded.request, IsEmpty());
    // No session table was filled, so this set comes from the status as it is after the change.
    // For the new ascension it holds ascension number 6 and day 1.
    EXPECT_EQ(loaded.session, (StateSet{{"ascension number", std::to_string(now.ascensionNumber)},
                                        {"character", now.name},
                                        {"day", std::to_string(now.daysThisRun)},
                                        {"pwd", "pw"}}));
    EXPECT_EQ(loaded.day, c.day);
    EXPECT_EQ(loaded.ascension, c.ascension);
    EXPECT_THAT(session->luaInstanceCache.get(), IsEmpty());
    EXPECT_EQ(session->characterState.get()->first, identity());
  }
}

TEST_F(LocalStateTest, ASessionTableWithoutCharacterGivesTheStatusVariables) {
  const StateSet fromStatus = {{"ascension number", "5"}, {"character", "Hero"}, {"day", "2"}, {"pwd", "pw"}};
  const std::vector<std::string> retrieving = {"INFO: Loading local state from database...",
                                               "  DB: Retrieving session data...", "  DB: retrieved name=Hero"};
  struct Case {
    std::optional<StateSet> rows;  // nothing: no table yet
    StateSet expected;
    std::vector<std::string> lines;
  };
  // A table that lacks a character row counts the same as no table: the row x=1 is left out of the
  // result. With a character row the stored rows win, even though they say Other while the status
  // says Hero.
  const Case cases[] = {
      {std::nullopt, fromStatus, retrieving},
      {StateSet{{"x", "1"}}, fromStatus, retrieving},
      {StateSet{{"character", "Other"}, {"x", "1"}},
       {{"character", "Other"}, {"x", "1"}},
       {"INFO: Loading local state from database..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows ? printValue(*c.rows) : "no table");
    session = newSession();
    console.clear();
    db.exec("DROP TABLE IF EXISTS " + sessionTable() + ";");
    if (c.rows) db.fill(sessionTable(), *c.rows);
    EXPECT_EQ(store().loadState().session, c.expected);
    EXPECT_EQ(console.lines(), c.lines);
    // The stored rows must be just what the case put in, so x=1 is still in the table although the
    // load did not return it. The next check shows that a load creates the table when it was
    // absent.
    EXPECT_EQ(db.table(sessionTable()), c.rows.value_or(StateSet{})) << "the status variables were written";
    EXPECT_TRUE(db.hasTable(sessionTable()));
  }
}

TEST_F(LocalStateTest, AFailedLoadKeepsTheHeldPair) {
  struct Case {
    std::string what;
    std::function<void(LocalStateTest&)> arrange;
    std::string failure;
    bool debugLine;  // the failure came back from the database action
  };
  // The cases fail at different depths. A failing status or an absent cookie stops the load before
  // its first console line, while the other three fail in the database action and log both the
  // start and the exception.
  const Case cases[] = {
      {"a row with a missing value",
       [](LocalStateTest& t) {
         // The character table is created by hand without NOT NULL, because the row under test
         // needs a NULL value.
         t.db.fill(t.sessionTable(), {{"character", "Hero"}});
         t.db.exec("CREATE TABLE character(name TEXT, value TEXT);");
         t.db.exec("INSERT INTO character VALUES('k', NULL);");
       },
       "Internal error: Error loading state from database", true},
      {"the status unavailable", [](LocalStateTest& t) { t.status.failing = true; }, "Network error: status unavailable",
       false},
      {"no session cookie", [](LocalStateTest& t) { t.sessionId.clear(); },
       "consistency: the request has no session id (no PHPSESSID cookie)", false},
      {"an action the writer never runs", [](LocalStateTest& t) { t.db.dropping = true; },
       "the result was never produced", true},
      {"an action behind writes that keep failing",
       [](LocalStateTest& t) {
         // The writer is held up, so the load can end only by running out of time. The one-second
         // limit keeps the case short and is the number quoted in the expected message.
         t.db.holding = true;
         t.dbWaitLimit = std::chrono::seconds(1);
       },
       "Internal error: the state database did not answer within 1 seconds (TARNWICK_NETWORK_TIMEOUT): earlier "
       "writes to it are still waiting",
       true},
  };
  // Day 1 differs from the status's day 2, so the held pair does not match and loadState() has to
  // try a real load. The session id is copied here, before a case clears it.
  const auto earlier = std::make_pair(StateIdentity{"Hero", 5, 1, sessionId}, LoadedState{{{"r", "1"}}, {}, {}, {}, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session->characterState.set(earlier);
    c.arrange(*this);
    console.clear();
    EXPECT_EQ(failureOrNone([&] { store().loadState(); }), c.failure);
    std::vector<std::string> lines;
    if (c.debugLine) lines = {"INFO: Loading local state from database...", "DEBUG loadState exception: " + c.failure};
    EXPECT_EQ(console.lines(), lines);
    // Compares identity and sets together. A new identity stored with old sets would make the next
    // load accept stale variables as current.
    EXPECT_EQ(session->characterState.get(), earlier);
    // Back to a working setup for the next case.
    db.exec("DROP TABLE IF EXISTS character;");
    // The faults are switched off one by one because a case sets only its own, and one left on
    // would decide the outcome of the next case.
    status.failing = false;
    sessionId = md5_hex("sess1");
    db.dropping = false;
    db.holding = false;
    dbWaitLimit = std::chrono::seconds(0);
  }
}

TEST_F(LocalStateTest, EveryChangeIsStampedAndMirroredSetsAreStored) {
  hold({});
  struct Step {
    std::string set, name, value;
    bool serverFails;
    // A running total over the steps, in which a refused post counts too: the failed character
    // write takes it from 1 to 2 and the repeat to 3.
    size_t postsAfter;
    std::string failure;
  };
  const Step steps[] = {
      {"session", "s", "1", false, 0, "no failure"},
      {"day", "d", "1", false, 1, "no failure"},
      {"day", "d", "1", false, 1, "no failure"},   // the copy is unchanged
      {"fight", "f", "1", false, 1, "no failure"},  // fight variables are not mirrored
      {"character", "c", "1", true, 2, "Network error: set refused"},
      {"request", "r", "1", false, 2, "no failure"},
      {"character", "c", "1", false, 3, "no failure"},  // the copy that failed is sent again
  };
  // Raised before each step, so the seven steps must be stamped 101 to 107. The second day write
  // posts nothing although its stamp is new, so a new stamp alone does not make the copy count as
  // changed.
  int64_t turns = 100;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.set + "/" + s.name);
    status.change([&](StatusFields& f) { f.turnsPlayed = ++turns; });
    server.failSet = s.serverFails;
    EXPECT_EQ(failureOrNone([&] { store().setStateValue(s.set, s.name, s.value); }), s.failure);
    EXPECT_EQ(server.posts().size(), s.postsAfter);
    // Holds for the refused step as well: the value is kept and stamped locally even though
    // setStateValue() throws.
    EXPECT_EQ(store().getStateValue(s.set, s.name), s.value) << "the local change was lost";
    EXPECT_EQ(stamp(), std::to_string(turns)) << "the change was not stamped";
  }
  EXPECT_EQ(db.table(sessionTable()), (StateSet{{"s", "1"}}));
  // The fight variable f is stored in the day table as fight.f, so the fight set has no table of
  // its own.
  EXPECT_EQ(db.table("day_5_2"), (StateSet{{"d", "1"}, {"fight.f", "1"}}));
  EXPECT_EQ(db.table("character"), (StateSet{{"c", "1"}, {"turnsplayed last state change", std::to_string(turns)}}));
  std::vector<std::string> stored;
  for (const std::string& line : console.lines()) {
    // Keeps only the part from "because" on, which names the change that led to the post. The
    // refused post leaves no such line, so character/c appears once although it was written twice.
    if (line.starts_with("INFO: stored settings on server")) stored.push_back(line.substr(line.find("because")));
  }
  EXPECT_THAT(stored, ElementsAre("because: wrote day/d", "because: wrote character/c"));
}

TEST_F(LocalStateTest, VariablesOfEachSetAndTheFightSet) {
  hold({});
  store().setStateValue("fight", "round", "3");
  EXPECT_EQ(store().getStateValue("day", "fight.round"), "3");
  EXPECT_EQ(store().getStateValue("fight", "round"), "3");
  // Names around the edge of the fight prefix: fightx has no dot and Fight.x differs in case, so
  // the reset must spare both and remove only fight.y and the earlier fight.round.
  for (const char* name : {"fightx", "Fight.x", "fight.y"}) store().setStateValue("day", name, "1");
  store().resetFightState();
  const StateSet kept = {{"Fight.x", "1"}, {"fightx", "1"}};
  EXPECT_EQ(held().day, kept);
  EXPECT_EQ(db.table("day_5_2"), kept);

  // Writing an empty value deletes the variable, so reading it gives nothing rather than an empty
  // string, and its row leaves the table.
  store().setStateValue("day", "fightx", "");
  EXPECT_EQ(store().getStateValue("day", "fightx"), std::nullopt);
  EXPECT_EQ(db.table("day_5_2"), (StateSet{{"Fight.x", "1"}}));
  store().setStateValue("session", "never there", "");  // deleting nothing is a change too
  EXPECT_EQ(stamp(), "100");
}

TEST_F(LocalStateTest, ChangesThatCannotBeMadeChangeNothing) {
  struct Case {
    std::string what;
    bool readable;
    bool loaded;
    std::string set;
    std::string failure;
  };
  const Case cases[] = {
      {"a set name in another case", true, true, "Session", "Internal error: Invalid state table type: Session"},
      {"an unreadable state", false, true, "day", "Internal error: Invalid state while trying to read"},
      {"no loaded state", true, false, "day", "consistency: the session holds no loaded character state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case held, so that the case without a loaded state really starts
    // with none.
    session->characterState.set(std::nullopt);
    if (c.loaded) hold({{}, {}, {}, {}, {{"x", "1"}}});
    EXPECT_EQ(failureOrNone([&] { store(c.readable).setStateValue(c.set, "x", "2"); }), c.failure);
    EXPECT_EQ(failureOrNone([&] { store(c.readable).getStateValue(c.set, "x"); }), c.failure);
    // resetFightState() takes no set name, so the case with the misspelled name cannot apply to
    // it.
    if (c.set == "day") {
      EXPECT_EQ(failureOrNone([&] { store(c.readable).resetFightState(); }), c.failure);
    }
    // The counter runs over the whole test, so zero here means that none of the refused calls so
    // far reached the database queue.
    EXPECT_EQ(db.queued.load(), 0);
    EXPECT_TRUE(server.posts().empty());
    if (c.loaded) {
      EXPECT_EQ(held().day, (StateSet{{"x", "1"}}));
    }
  }
}

TEST_F(LocalStateTest, ChangesGoToTheTablesAndLabelsTheStateWasLoadedFor) {
  store().loadState();  // day 2 of ascension 5
  // Kept before the status changes, so the later check looks at the table that belonged to the
  // identity at load time.
  const std::string loadedSessionTable = sessionTable();
  // A new day and ascension begin; the request's pair is not reloaded yet.
  status.change([](StatusFields& f) {
    f.ascensionNumber = 6;
    f.daysThisRun = 1;
  });
  store().setStateValue("day", "d", "1");
  store().setStateValue("ascension", "a", "1");
  store().setStateValue("session", "s", "1");
  // The writes follow the identity held with the state, not the present status. Using the status
  // would put old variables into day_6_1 and ascension_6, where the next load would take them for
  // the new day's.
  EXPECT_EQ(db.table("day_5_2"), (StateSet{{"d", "1"}}));
  EXPECT_EQ(db.table("ascension_5"), (StateSet{{"a", "1"}}));
  EXPECT_EQ(db.table(loadedSessionTable), (StateSet{{"s", "1"}}));
  EXPECT_FALSE(db.hasTable("day_6_1"));
  EXPECT_FALSE(db.hasTable("ascension_6"));

  const JsonValue copy = *firstMember(readJson(server.actionbar()), kServerStateMember);
  // The label must match the sets it describes, so the server's copy says ascension 5 and day 5-2
  // although the status is already at ascension 6, day 1.
  EXPECT_EQ(writeJson(*copy.member("ascension")), R"({"ascension":"5","state":"fromList [(\"a\",\"1\")]"})");
  EXPECT_EQ(copy.member("day")->member("ascension-day")->asString(), "5-2");
}

TEST_F(LocalStateTest, StoringTheLoadedSetsReplacesTheirTables) {
  db.fill("character", {{"old", "x"}});
  db.fill("day_5_2", {{"old", "y"}});
  // The day set is empty on purpose: storing it must still clear the old row, leaving a table with
  // no rows. The request and session sets are filled to show that this call does not write the
  // session table.
  hold(LoadedState{{{"r", "1"}}, {{"s", "1"}}, {{"c", "1"}}, {{"a", "1"}}, {}});
  store().storeLoadedState();
  EXPECT_EQ(db.table("character"), (StateSet{{"c", "1"}}));
  EXPECT_EQ(db.table("ascension_5"), (StateSet{{"a", "1"}}));
  EXPECT_TRUE(db.hasTable("day_5_2"));
  EXPECT_THAT(db.table("day_5_2"), IsEmpty());
  EXPECT_FALSE(db.hasTable(sessionTable()));
  EXPECT_THAT(console.lines(), ElementsAre("INFO: stored loaded settings in database."));

  session->characterState.set(std::nullopt);
  const int queued = db.queued.load();
  EXPECT_EQ(failureOrNone([&] { store().storeLoadedState(); }),
            "consistency: storing the loaded state with none loaded");
  EXPECT_EQ(db.queued.load(), queued);
}

TEST_F(LocalStateTest, AStoreThatFailsHalfWayIsUndoneAndTheNextOneCommits) {
  // The CHECK lets one chosen value fail inside SQLite, while the character and ascension sets of
  // the same store are valid.
  db.exec("CREATE TABLE day_5_2(name TEXT NOT NULL, value TEXT NOT NULL CHECK(value <> 'refused'), "
          "PRIMARY KEY(name));");
  db.fill("character", {{"old", "x"}});
  hold(LoadedState{{}, {}, {{"c", "1"}}, {{"a", "1"}}, {{"d", "refused"}}});
  EXPECT_THAT(failureOrNone([&] { store().storeLoadedState(); }), HasSubstr("CHECK constraint failed"));
  EXPECT_FALSE(db.insideTransaction());
  // The old character row is back and ascension_5 does not exist, so the rollback covers replaced
  // rows and newly created tables alike.
  EXPECT_EQ(db.table("character"), (StateSet{{"old", "x"}}));
  EXPECT_FALSE(db.hasTable("ascension_5"));
  EXPECT_THAT(console.lines(), ::testing::Not(::testing::Contains("INFO: stored loaded settings in database.")));

  // The table still has its CHECK, and the value fine passes it. This store can commit only if the
  // failed one left no transaction open.
  hold(LoadedState{{}, {}, {{"c", "1"}}, {{"a", "1"}}, {{"d", "fine"}}});
  store().storeLoadedState();
  EXPECT_EQ(db.table("character"), (StateSet{{"c", "1"}}));
  EXPECT_EQ(db.table("ascension_5"), (StateSet{{"a", "1"}}));
  EXPECT_EQ(db.table("day_5_2"), (StateSet{{"d", "fine"}}));
}

TEST_F(LocalStateTest, ACopyOfTheLoadedStateKeepsItsVariablesThroughLaterChanges) {
  // A copy taken out of the session (as the page-load row's snapshot is)
  // shares the sets with the held state; every later change, of any set and
  // of any kind, shows in the held state and never in the copy.
  hold({});
  store().setStateValue("day", "d", "1");
  store().setStateValue("request", "r", "1");
  const LoadedState before = held();
  const LoadedState copied = before;
  // The changes cover overwriting, adding, deleting, touching another set and the fight reset,
  // since each could alter a shared set in place.
  store().setStateValue("day", "d", "2");
  store().setStateValue("day", "fight.x", "3");
  store().setStateValue("request", "r", "");
  store().setStateValue("session", "s", "4");
  store().resetFightState();
  EXPECT_EQ(before, copied);
  EXPECT_EQ(before.day, (StateSet{{"d", "1"}}));
  EXPECT_EQ(before.request, (StateSet{{"r", "1"}}));
  EXPECT_FALSE(before.session.contains("s"));
  EXPECT_EQ(held().day, (StateSet{{"d", "2"}}));
  EXPECT_TRUE(held().request.empty());
  EXPECT_EQ(store().getStateValue("session", "s"), "4");

  // A set changed through one copy leaves the others as they were.
  LoadedState changed = copied;
  // Writing through the index operator must first give this copy its own day set, otherwise
  // copied.day would read 5 as well. Erasing an absent name must leave the set as it is.
  changed.day["d"] = "5";
  changed.day.erase("absent");
  changed.request.clear();
  EXPECT_EQ(changed.day, (StateSet{{"d", "5"}}));
  EXPECT_EQ(copied.day, (StateSet{{"d", "1"}}));
  EXPECT_EQ(copied.request, (StateSet{{"r", "1"}}));
}

}  // namespace
}  // namespace tarnwick
