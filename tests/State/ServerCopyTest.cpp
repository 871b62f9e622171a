// The copy of the state kept on the game server: its exact JSON, taking it
// over after a login, and storing it inside the game's actionbar object.
#include "State/ServerCopy.h"

#include <gmock/gmock.h>

#include <filesystem>

#include "State/StateTestSupport.h"
#include "Util/Files.h"
#include "Util/TempDir.h"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::failureOrNone;
using testing::StatusFields;

// Checks both directions of the server copy: the JSON text built from the local sets, then what
// applyServerSettings, loadSettingsFromServer and storeSettingsOnServer do with such text. The
// fixture's tests put sets into the session with hold() or loadState(), run a store() on them and
// compare held(), the console, the stub server and the database tables. Taking over runs in a
// fixed order, character, ascension, day, and stops at the first part that does not match the
// loaded identity. Session, console and stub server live through a whole test, so loops over cases
// reset what would leak from one case into the next.
TEST(ServerSettingsObject, ExactJson) {
  struct Case {
    // The fourth identity field, here "sid", appears in neither expected text.
    StateIdentity identity;
    LoadedState state;
    int64_t turns;
    std::string json;
  };
  // Numbers go out as JSON strings: ascension 12 on day 3 becomes "12" and "12-3", without
  // padding. Each set is printed first and then escaped as a JSON string, so the byte 0xE9 becomes
  // \233 (decimal) in the printed set and \\233 in the JSON. Dropping fight variables goes by the
  // exact prefix "fight.", so "fightx" and "Fight.x" stay. Names sort by byte, which puts the
  // capital F first.
  const Case cases[] = {
      {{"SampleHero", 12, 3, "sid"},
       {{}, {}, {}, {{"count", "3"}}, {}},
       1520,
       R"({"character":{"name":"SampleHero","state":"fromList []"},)"
       R"("ascension":{"ascension":"12","state":"fromList [(\"count\",\"3\")]"},)"
       R"("day":{"ascension-day":"12-3","state":"fromList []"},"timestamp":{"turnsplayed":"1520"}})"},
      // Request and session sets and fight variables stay home; names go
      // out unchanged; the printed sets hold only ASCII.
      {{"Bj\xc3\xb6rn \"B\"", 1, 10, "sid"},
       {{{"r", "1"}},
        {{"s", "1"}},
        {{"k", "\xe9"}},
        {},
        {{"fight.round", "1"}, {"fightx", "2"}, {"Fight.x", "3"}, {"note", "say \"hi\""}}},
       -4,
       "{\"character\":{\"name\":\"Bj\xc3\xb6rn \\\"B\\\"\",\"state\":\"fromList [(\\\"k\\\",\\\"\\\\233\\\")]\"},"
       R"("ascension":{"ascension":"1","state":"fromList []"},)"
       R"("day":{"ascension-day":"1-10","state":"fromList [(\"Fight.x\",\"3\"),(\"fightx\",\"2\"),)"
       R"((\"note\",\"say \\\"hi\\\"\")]"},"timestamp":{"turnsplayed":"-4"}})"},
  };
  for (const Case& c : cases) {
    // Comparing text rather than parsed values also pins the member order and the absence of
    // spaces.
    EXPECT_EQ(writeJson(serverSettingsObject(c.identity, c.state, c.turns)), c.json);
  }
}

// A loaded state of Hero in ascension 12 on day 3, and a temp working
// directory for the dump of unreadable data.
class ServerCopyTest : public testing::StoreTest {
 public:
  testing::TempDir tmp;

  void SetUp() override {
    // Tests append file names directly to workDir, so this path has to end in a separator.
    workDir = tmp.path();
    // These two numbers decide which copies match ("12" and "12-3") and which tables are used
    // (ascension_12 and day_12_3).
    status.change([](StatusFields& f) {
      f.ascensionNumber = 12;
      f.daysThisRun = 3;
    });
  }

  // Each set holds a variable of its own name, so a value that lands in the wrong set shows up.
  // The stamp is an ordinary variable of the character set, which means that taking over that set
  // removes it too. No stamp leaves the variable out altogether, unlike "x", which is present but
  // not a number.
  static LoadedState localState(const std::optional<std::string>& stamp) {
    LoadedState s{{{"r", "1"}}, {{"s", "1"}}, {{"c", "local"}}, {{"a", "local"}}, {{"d", "local"}, {"fight.f", "1"}}};
    if (stamp) s.character["turnsplayed last state change"] = *stamp;
    return s;
  }
};

// A copy whose sets each hold one variable with the value "server".
std::string copyText(const std::string& name, const std::string& ascension, const std::string& ascensionDay,
                     const std::optional<std::string>& stamp) {
  // The arguments are pasted in unescaped, so they must not need JSON escaping. Ascension and
  // ascension day are separate so that a case can make one match and the other not.
  std::string text = R"({"character":{"name":")" + name + R"(","state":"fromList [(\"c\",\"server\")]"},)" +
                     R"("ascension":{"ascension":")" + ascension + R"(","state":"fromList [(\"a\",\"server\")]"},)" +
                     R"("day":{"ascension-day":")" + ascensionDay + R"(","state":"fromList [(\"d\",\"server\")]"})";
  // Without a stamp the whole timestamp member is left out; an empty timestamp object is a
  // different case and counts as broken.
  if (stamp) text += R"(,"timestamp":{"turnsplayed":")" + *stamp + R"("})";
  return text + "}";
}

TEST_F(ServerCopyTest, RecentCopiesOfTheSameCharacterAreTakenOver) {
  const std::string recent = "INFO: server settings are recent ";
  // Each line is logged on entering a step, before its check. A copy for "hero" therefore logs the
  // character line yet takes nothing, and one for ascension 11 logs two lines but takes one set.
  const std::vector<std::string> chain = {"  loading character state", "  loading ascension state",
                                          "  loading day state"};
  struct Case {
    std::optional<std::string> local;
    std::string copy;
    // A copy that yields no set gives the single entry "Nothing", not an empty list.
    std::vector<std::string> taken;
    std::vector<std::string> lines;
  };
  // A copy is recent when its stamp is not below the local one, or when the local one is missing
  // or unreadable. 0x5DC and 0o2734 are both 1500, so the first makes 1498 old and the second is
  // newer than 1498. 0x10000000000000000 is 2^64, which would wrap to 0 and look older than 1520;
  // 0x1000000000000000C would wrap to 12 and wrongly match the ascension. The ascension day is
  // compared as text, so "12-03" does not match "12-3" while "0xC" does match 12.
  const Case cases[] = {
      {"1500", copyText("Hero", "12", "12-3", std::nullopt), {"Nothing"},
       {"INFO: no turnsplayed timestamp for server settings"}},
      {std::nullopt, copyText("Hero", "12", "12-3", "1520"), {"character", "ascension", "day"},
       {recent + R"(("1520",Nothing))", chain[0], chain[1], chain[2]}},
      {"x", copyText("Hero", "12", "12-3", "1520"), {"character", "ascension", "day"},
       {recent + R"(("1520",Just "x"))", chain[0], chain[1], chain[2]}},
      {"1498", copyText("Hero", "12", "12-3", "1498"), {"character", "ascension", "day"},
       {recent + R"(("1498",Just "1498"))", chain[0], chain[1], chain[2]}},
      {"1498", copyText("Hero", "12", "12-3", "1500"), {"character", "ascension", "day"},
       {recent + R"(("1500",Just "1498"))", chain[0], chain[1], chain[2]}},
      {"1500", copyText("Hero", "12", "12-3", "1498"), {"Nothing"},
       {R"(WARNING: server settings are old ("1498",Just "1500"))"}},
      // Stamps and the ascension read as integers in every form and of any
      // size: hexadecimal and octal, and past 64 bits without wrapping.
      {"0x5DC", copyText("Hero", "12", "12-3", "1498"), {"Nothing"},
       {R"(WARNING: server settings are old ("1498",Just "0x5DC"))"}},
      {"1498", copyText("Hero", "12", "12-3", "0o2734"), {"character", "ascension", "day"},
       {recent + R"(("0o2734",Just "1498"))", chain[0], chain[1], chain[2]}},
      {"99999999999999999999", copyText("Hero", "12", "12-3", "1520"), {"Nothing"},
       {R"(WARNING: server settings are old ("1520",Just "99999999999999999999"))"}},
      {"1520", copyText("Hero", "0xC", "12-3", "0x10000000000000000"), {"character", "ascension", "day"},
       {recent + R"(("0x10000000000000000",Just "1520"))", chain[0], chain[1], chain[2]}},
      {"-99999999999999999999", copyText("Hero", "0x1000000000000000C", "12-3", "-9223372036854775808"),
       {"character"}, {recent + R"(("-9223372036854775808",Just "-99999999999999999999"))", chain[0], chain[1]}},
      {std::nullopt, copyText("hero", "12", "12-3", "1520"), {"Nothing"}, {recent + R"(("1520",Nothing))", chain[0]}},
      {std::nullopt, copyText("Hero", "11", "12-3", "1520"), {"character"},
       {recent + R"(("1520",Nothing))", chain[0], chain[1]}},
      {std::nullopt, copyText("Hero", "12", "12-03", "1520"), {"character", "ascension"},
       {recent + R"(("1520",Nothing))", chain[0], chain[1], chain[2]}},
      // Member order does not matter; the first of two equal names counts.
      {std::nullopt,
       R"({"timestamp":{"turnsplayed":"1520"},"day":{"state":"fromList [(\"d\",\"server\")]","ascension-day":"12-3"},)"
       R"("character":{"state":"fromList [(\"c\",\"server\")]","name":"Hero","name":"Other"},"character":{"name":"X"},)"
       R"("ascension":{"state":"fromList [(\"a\",\"server\")]","ascension":"12"},"timestamp":{"turnsplayed":"1"}})",
       {"character", "ascension", "day"},
       {recent + R"(("1520",Nothing))", chain[0], chain[1], chain[2]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copy);
    // Sets the local state anew, since the case before may have replaced some of its sets.
    hold(localState(c.local));
    console.clear();
    EXPECT_EQ(store().applyServerSettings(readJson(c.copy)), c.taken);
    EXPECT_EQ(console.lines(), c.lines);
    // Starts from the local sets and swaps just the taken ones; "Nothing" matches no branch.
    // Request and session stay local in every case, while a taken day set also loses the local
    // "fight.f".
    LoadedState expected = localState(c.local);
    for (const std::string& set : c.taken) {
      if (set == "character") expected.character = {{"c", "server"}};
      if (set == "ascension") expected.ascension = {{"a", "server"}};
      if (set == "day") expected.day = {{"d", "server"}};
    }
    EXPECT_EQ(held(), expected);
    // The sets are stored as a pair with the identity they were loaded for, and taking over must
    // leave that half alone.
    EXPECT_EQ(session->characterState.get()->first, identity());
  }
  // applyServerSettings changes memory alone; the database is written by loadSettingsFromServer
  // afterwards.
  EXPECT_EQ(db.queued.load(), 0);
  EXPECT_EQ(session->lastStoredSettings.get(), std::nullopt) << "taking over is no store";
}

TEST_F(ServerCopyTest, TheCopyIsJudgedForTheDayTheStateWasLoadedFor) {
  hold(localState(std::nullopt));  // day 3
  status.change([](StatusFields& f) { f.daysThisRun = 4; });  // the game moved on; the pair is not reloaded yet
  // "12-4" agrees with the live status but not with the identity held beside the sets, so the
  // chain stops before the day set.
  EXPECT_EQ(store().applyServerSettings(readJson(copyText("Hero", "12", "12-4", "1520"))),
            (std::vector<std::string>{"character", "ascension"}));
  EXPECT_EQ(held().day, localState(std::nullopt).day) << "day 4's variables went into day 3's set";
  // The same state accepts "12-3" although the game is on day 4. Neither the local state nor the
  // first take-over put a stamp into the character set, so this copy counts as recent too.
  EXPECT_EQ(store().applyServerSettings(readJson(copyText("Hero", "12", "12-3", "1520"))),
            (std::vector<std::string>{"character", "ascension", "day"}));
}

TEST_F(ServerCopyTest, ABrokenCopyChangesNothing) {
  const std::string good = copyText("Hero", "12", "12-3", "1520");
  // Replaces the first occurrence. If the searched text is missing, find gives npos and replace
  // throws std::out_of_range, so a mistyped case cannot pass as an unbroken copy. The lambda
  // returns a copy, not the reference into its local string that replace yields.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    return text.replace(text.find(from), from.size(), to);
  };
  struct Case {
    std::optional<std::string> local;
    std::string copy;
  };
  // The damage sits at different depths: the outer type, the stamp, the members, the printed sets.
  // A stamp with no sets beside it is broken, whereas a copy without a timestamp is turned down
  // before its sets matter. An unreadable local stamp such as "x" is tolerated, but "soon" in the
  // copy is a failure.
  const Case cases[] = {
      {std::nullopt, "[]"},
      {std::nullopt, R"({"timestamp":"1520"})"},
      {std::nullopt, R"({"timestamp":{"turnsplayed":1520}})"},
      {std::nullopt, R"({"timestamp":{}})"},
      {"1498", replaced("\"1520\"", "\"soon\"")},
      {std::nullopt, R"({"timestamp":{"turnsplayed":"1520"}})"},
      {std::nullopt, replaced(R"("name":"Hero",)", "")},
      {std::nullopt, replaced(R"(fromList [(\"c\",\"server\")])", R"(fromList [(\"c\")])")},
      {std::nullopt, replaced(R"(fromList [(\"d\",\"server\")])", R"(fromList [] trailing)")},
      {std::nullopt, replaced(R"("ascension":{"ascension":"12",)", R"("ascension":{)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copy);
    hold(localState(c.local));
    EXPECT_THAT(failureOrNone([&] { store().applyServerSettings(readJson(c.copy)); }),
                ::testing::StartsWith("consistency: "));
    // With the damaged day set, the character and ascension parts are still good. They must not be
    // applied either, so everything has to be checked before the first set is replaced.
    EXPECT_EQ(held(), localState(c.local));
  }
}

TEST_F(ServerCopyTest, LoadingFromTheServerAfterALogin) {
  const std::string dump = workDir + "DEBUG-invalid-actionbar-data.json";
  const std::vector<std::string> advice = {
      "  Your server data has most likely gotten corrupted by a buggy GreaseMonkey script.",
      "  To reset it, first turn on the combat bar by going to Brelm options -> Combat -> Enable Combat Bar.",
      "  Then, fight a monster, drag some skills onto the combat bar, win the fight, and log out. That should fix it."};
  struct Case {
    std::string body;
    std::string outcome;  // the printed result, "nothing", or the failure
    std::string firstLine;
  };
  // The state member is found by its exact name, so "tarnwick state x" is passed over and the
  // result is empty, not an error. For the HTML page just the fixed start of the message is given
  // here.
  const Case cases[] = {
      {"{}", "nothing", ""},
      {R"({"bar":[1],"tarnwick state x":{}})", "nothing", ""},
      {"[]", "Error loading state", "ERROR: Invalid actionbar data: the actionbar data is not a JSON object"},
      {"<html>oops</html>", "Error loading state", "ERROR: Invalid actionbar data: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    hold(localState("1500"));
    console.clear();
    // Removes the dump of an earlier case, which would otherwise satisfy or spoil the checks on
    // the file below.
    std::filesystem::remove(dump);
    server.setActionbar(c.body);
    std::optional<std::string> got;
    const std::string failure = failureOrNone([&] { got = store().loadSettingsFromServer(); });
    // Folds three outcomes into one text: the failure message if the call threw, "nothing" for an
    // empty optional, and otherwise the returned string.
    EXPECT_EQ(failure == "no failure" ? got.value_or("nothing") : failure, c.outcome);
    if (c.firstLine.empty()) {
      EXPECT_THAT(console.lines(), IsEmpty());
      EXPECT_FALSE(std::filesystem::exists(dump));
    } else {
      const std::vector<std::string> lines = console.lines();
      // An assertion, because the lines below index into the vector.
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_THAT(lines[0], ::testing::StartsWith(c.firstLine));
      // The prefix has to be followed by some reason, whatever its wording.
      EXPECT_GT(lines[0].size(), std::string("ERROR: Invalid actionbar data: ").size());
      EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), advice);
      // The dump holds the body exactly as fetched, so data that does not parse can still be
      // inspected.
      EXPECT_EQ(readFileBytes(dump), c.body);
    }
    EXPECT_EQ(held(), localState("1500"));
  }
  EXPECT_EQ(db.queued.load(), 0);

  // Nothing is fetched for a request whose state is unreadable.
  const size_t fetches = server.getCount();
  // The count taken before shows that the check on the request comes ahead of the fetch, not after
  // it.
  EXPECT_EQ(failureOrNone([&] { store(false).loadSettingsFromServer(); }),
            "Internal error: Invalid state while trying to read");
  EXPECT_EQ(server.getCount(), fetches);
}

TEST_F(ServerCopyTest, ATakeOverIsWrittenToTheDatabase) {
  // The local stamp 1498 lies below the copy's 1520, so the copy wins. ascension_12 gets no rows
  // here, which shows that a set that starts out empty is taken over as well.
  db.fill("character", {{"c", "local"}, {"turnsplayed last state change", "1498"}});
  db.fill("day_12_3", {{"d", "local"}, {"fight.f", "1"}});
  store().loadState();
  server.setActionbar(R"({"bar":1,"tarnwick state":)" + copyText("Hero", "12", "12-3", "1520") + "}");
  console.clear();
  EXPECT_EQ(store().loadSettingsFromServer(), R"(["character","ascension","day"])");
  // Tables are replaced, not merged: the row with the old stamp is gone, and so is "fight.f" from
  // the day table.
  EXPECT_EQ(db.table("character"), (StateSet{{"c", "server"}}));
  EXPECT_EQ(db.table("ascension_12"), (StateSet{{"a", "server"}}));
  EXPECT_EQ(db.table("day_12_3"), (StateSet{{"d", "server"}}));
  EXPECT_EQ(console.lines().back(), "INFO: stored loaded settings in database.");

  // A copy without stamp takes nothing over, but the tables are still
  // written from memory.
  db.fill("ascension_12", {{"stray", "row"}});
  server.setActionbar(R"({"tarnwick state":{"character":{"name":"Hero"}}})");
  // A copy was found but not used, so the result is a printed list with "Nothing" in it, not the
  // empty optional that a missing copy gives.
  EXPECT_EQ(store().loadSettingsFromServer(), R"(["Nothing"])");
  EXPECT_EQ(db.table("ascension_12"), (StateSet{{"a", "server"}}));
  EXPECT_EQ(session->lastStoredSettings.get(), std::nullopt);
}

TEST_F(ServerCopyTest, TheGameMembersGoBackAsTheyCame) {
  status.change([](StatusFields& f) { f.name = "H\xc3\xa9ro"; });  // one character of two bytes
  hold({{}, {}, {}, {{"count", "3"}}, {}});
  // The copy the store builds has to carry the same turn count, 100, for the texts to agree.
  const std::string copy = writeJson(serverSettingsObject(identity(), held(), 100));
  struct Case {
    std::string fetched;
    std::string sent;  // the text before the new copy
  };
  // Old copies are dropped wherever they stand, both of them in the second case, and the new one
  // goes last. The other members keep their order, repeated names such as "a" and "b", and their
  // number spelling: 1.50 would come back as 1.5 if it passed through a double.
  const Case cases[] = {
      {R"({"x":1,"tarnwick state":{"old":"1"},"y":[1.50,2e3,-0.0]})", R"({"x":1,"y":[1.50,2e3,-0.0],)"},
      {R"({"tarnwick state":1,"a":{"b":1,"b":2},"tarnwick state":2,"a":true})", R"({"a":{"b":1,"b":2},"a":true,)"},
      {"{}", "{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fetched);
    // The sets are the same in each case, so without this reset the second store would find no
    // change and send nothing.
    session->lastStoredSettings.set(std::nullopt);
    server.setActionbar(c.fetched);
    store().storeSettingsOnServer("testing");
    const std::string bar = c.sent + R"("tarnwick state":)" + copy + "}";
    ASSERT_FALSE(server.posts().empty());
    EXPECT_EQ(server.posts().back(),
              (std::pair<std::string, Params>{"/actionbar.php",
                                              {{"action", "set"},
                                               {"for", "tarnwick 3.9-davuzada by Morvane"},
                                               {"format", "json"},
                                               {"bar", bar},
                                               {"pwd", "pw"}}}));
    // The logged figure counts characters: the two-byte letter in the name counts once, which
    // makes it one less than bar.size().
    EXPECT_EQ(console.lines().back(),
              "INFO: stored settings on server (" + std::to_string(bar.size() - 1) + " bytes.) because: testing");
  }
}

TEST_F(ServerCopyTest, AStoreSendsOnlyWhatChanged) {
  hold({});
  struct Step {
    std::string what;
    std::function<void(ServerCopyTest&)> act;
    bool sends;
  };
  // The steps build on each other, since each store is compared with the last one sent. Fight,
  // request and session variables are not part of the compared text, so changing them sends
  // nothing. A new session has no record of an earlier store and sends even unchanged sets.
  const Step steps[] = {
      {"the first store of the session", [](ServerCopyTest&) {}, true},
      {"no change since", [](ServerCopyTest&) {}, false},
      {"a fight variable", [](ServerCopyTest& t) { t.hold({{}, {}, {}, {}, {{"fight.x", "1"}}}); }, false},
      {"a request and a session variable",
       [](ServerCopyTest& t) { t.hold({{{"r", "1"}}, {{"s", "1"}}, {}, {}, {{"fight.x", "1"}}}); }, false},
      {"a day variable", [](ServerCopyTest& t) { t.hold({{}, {}, {}, {}, {{"d", "1"}}}); }, true},
      {"a new session with the same sets",
       [](ServerCopyTest& t) {
         // Copied out first, because the sets live in the session that the next line replaces.
         const LoadedState sets = t.held();
         t.session = newSession();
         t.hold(sets);
       },
       true},
  };
  size_t posts = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(*this);
    console.clear();
    const size_t fetches = server.getCount();
    store().storeSettingsOnServer("logging out");
    if (s.sends) ++posts;
    EXPECT_EQ(server.posts().size(), posts);
    // A store with nothing new stops before the fetch, so it costs no request at all.
    EXPECT_EQ(server.getCount(), fetches + (s.sends ? 1 : 0));
    EXPECT_EQ(console.lines().size(), s.sends ? 1u : 0u);
  }
}

TEST_F(ServerCopyTest, AFailedStoreIsTriedAgain) {
  hold({{}, {}, {{"c", "1"}}, {}, {}});
  struct Case {
    std::string what;
    std::string fetched;
    bool failFetch, failSet;
    std::string failure;
    // The running total of posts over the cases. A refused set is still recorded by the stub,
    // hence 1, and the final success makes it 2.
    size_t posts;
  };
  const Case cases[] = {
      {"a JSON array", "[]", false, false,
       "consistency: cannot store the state on the server: the actionbar data is not a JSON object", 0},
      {"an HTML page", "<html></html>", false, false, "consistency: cannot store the state on the server: ", 0},
      {"a failing fetch", "{}", true, false, "Network error: fetch refused", 0},
      {"a failing set", "{}", false, true, "Network error: set refused", 1},
      {"a working server", "{}", false, false, "no failure", 2},
  };
  // Session and sets stay the same throughout. If a failed store were remembered as done, the last
  // case would see no change and would not post.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    console.clear();
    server.setActionbar(c.fetched);
    server.failFetch = c.failFetch;
    server.failSet = c.failSet;
    EXPECT_THAT(failureOrNone([&] { store().storeSettingsOnServer("wrote character/c"); }),
                ::testing::StartsWith(c.failure));
    EXPECT_EQ(server.posts().size(), c.posts);
    const bool stored = c.failure == "no failure";
    // The record is written after the server has accepted the set, which is what makes the next
    // attempt send again.
    EXPECT_EQ(session->lastStoredSettings.get().has_value(), stored);
    EXPECT_EQ(console.lines().size(), stored ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tarnwick
