// The state store through the real game-server client against the fake
// game server, with real state database files on writer threads.
#include <gmock/gmock.h>

#include "Brelm/Http/GameFixture.h"
#include "State/ServerCopy.h"
#include "State/StateStore.h"
#include "Util/Files.h"
#include "Util/Form.h"
#include "Util/Paths.h"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;

// A machine: a session whose state database writer runs on its own file.
struct Machine {
  std::unique_ptr<WriterThread<Database>> writer;
  std::shared_ptr<SessionDataType> session;

  Machine(Console& console, const std::string& dbPath)
      : writer(std::make_unique<WriterThread<Database>>(console, "tws:dbstatechan",
                                                        std::make_unique<Database>(dbPath))),
        session(std::make_shared<SessionDataType>([](const RefType&, DbAction) {},
                                                  [w = writer.get()](const RefType&, DbAction action) {
                                                    w->queue(std::move(action));
                                                  })) {}

  StateSet table(Console& console, const std::string& name) {
    return writer->call([&](Database& db) {
      StateSet set;
      for (const DbRow& row : query_db(console, db, "SELECT name, value FROM " + name + ";"))
        set[*row.at(0)] = *row.at(1);
      return set;
    });
  }
};

class StateEndToEnd : public testing::GameTest {
 public:
  Machine first{console, get_file_path(settings, "state", stateDatabaseFileName("Tester"))};
  Machine second{console, tmp.path() + "second-machine.state.sqlite3"};

  // A request of the machine's session whose state has been loaded, as the
  // request record maker makes it.
  RefType readableRef(Machine& machine, const std::string& cookie) {
    session = machine.session;
    RefType ref = makeRef(cookie);
    reloadStatus(ref);
    loadState(ref);
    ref.stateValid = true;
    return ref;
  }

  // Fetches a page with the status reload behind it, as the page pipeline
  // does for every page.
  void reloadStatus(const RefType& ref) {
    httpreq(ref, parse_uri_or_fail("/main.php"), std::nullopt, true, workDir).page.get();
  }

  // The body of the last POST of the actionbar the fake received.
  std::string lastActionbarPost() {
    const std::vector<std::string> requests = fake.requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (it->starts_with("POST " + fake.baseUrl() + "/actionbar.php ")) return it->substr(it->find("\r\n\r\n") + 4);
    }
    return "no post";
  }
};

TEST_F(StateEndToEnd, TheStateFollowsThePlayerToAnotherMachine) {
  loggedIn();
  const std::string gameMembers = R"({"bar":[1,2.50,3e0],"tarnwick state":"old","x":{"a":1,"a":2}})";
  fake.control(queryEncode({{"actionbar", gameMembers}}));
  RefType ref = readableRef(first, "PHPSESSID=sess1");
  setStateValue(ref, "day", "note", "say \"hi\"");
  setStateValue(ref, "character", "c", "caf\xc3\xa9");
  setStateValue(ref, "fight", "round", "2");

  const LoadedState sent{{}, {}, {{"c", "caf\xc3\xa9"}}, {}, {{"note", "say \"hi\""}}};
  const std::string bar = R"({"bar":[1,2.50,3e0],"x":{"a":1,"a":2},"tarnwick state":)" +
                          writeJson(serverSettingsObject({"Tester", 5, 2, ""}, sent, 123)) + "}";
  EXPECT_EQ(lastActionbarPost(), formEncode({{"action", "set"},
                                             {"for", "tarnwick 3.9-davuzada by Morvane"},
                                             {"format", "json"},
                                             {"bar", bar},
                                             {"pwd", "abc123"}}));
  EXPECT_EQ(rawGetPageText(actionbarFetchPath(), ref), bar);
  EXPECT_EQ(first.table(console, "day_5_2"), (StateSet{{"fight.round", "2"}, {"note", "say \"hi\""}}));

  // Another machine logs in: the copy on the server is newer than its
  // (missing) local stamp, so all three sets are taken over and written.
  fake.control("session=sess2");
  const RefType other = readableRef(second, "PHPSESSID=sess2");
  console.clear();
  EXPECT_EQ(loadSettingsFromServer(other), R"(["character","ascension","day"])");
  EXPECT_THAT(console.lines(),
              ElementsAre(R"(INFO: server settings are recent ("123",Nothing))", "  loading character state",
                          "  loading ascension state", "  loading day state",
                          "INFO: stored loaded settings in database."));
  EXPECT_EQ(second.table(console, "character"), (StateSet{{"c", "caf\xc3\xa9"}}));
  EXPECT_EQ(second.table(console, "day_5_2"), (StateSet{{"note", "say \"hi\""}}));
  EXPECT_EQ(getStateValue(other, "day", "note"), "say \"hi\"");

  // A new day begins in the game: the next load reads the new day's tables.
  fake.control("advance=daysthisrun:1");
  const RefType nextDay = readableRef(second, "PHPSESSID=sess2");
  EXPECT_EQ(getStateValue(nextDay, "day", "note"), std::nullopt);
  EXPECT_EQ(getStateValue(nextDay, "character", "c"), "caf\xc3\xa9");
  EXPECT_EQ(getStateValue(nextDay, "session", "day"), "3");
}

TEST_F(StateEndToEnd, AnActionbarThatCannotBeReadFailsTheLoadAndTheStore) {
  loggedIn();
  const RefType ref = readableRef(first, "PHPSESSID=sess1");
  const std::string dump = workDir + "DEBUG-invalid-actionbar-data.json";
  struct Case {
    std::string control;
    std::string loadFailure;
    std::optional<std::string> dumped;
  };
  const Case cases[] = {
      {queryEncode({{"actionbar", "[]"}}), "Error loading state", "[]"},
      {queryEncode({{"actionbar", "<html><body>Oops</body></html>"}}), "Error loading state",
       "<html><body>Oops</body></html>"},
      {"actionbar_answer=maint", "Not logged in", std::nullopt},
      {"actionbar_answer=login", "Not logged in", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    fake.control("actionbar_answer=normal&" + c.control);
    std::filesystem::remove(dump);
    EXPECT_EQ(testing::failureOf([&] { loadSettingsFromServer(ref); }), c.loadFailure);
    EXPECT_EQ(std::filesystem::exists(dump), c.dumped.has_value());
    if (c.dumped) {
      EXPECT_EQ(readFileBytes(dump), *c.dumped);
    }
    EXPECT_NE(testing::failureOf([&] { storeSettingsOnServer(ref, "logging out"); }), "no failure");
    EXPECT_EQ(lastActionbarPost(), "no post");
  }
}

TEST_F(StateEndToEnd, AChangeMadeWhileTheServerFailsIsKeptAndSentLater) {
  loggedIn();
  const RefType ref = readableRef(first, "PHPSESSID=sess1");
  fake.control("actionbar_answer=dropset");
  EXPECT_THAT(testing::failureOf([&] { setStateValue(ref, "day", "d", "1"); }),
              ::testing::StartsWith("Network connection error while loading /actionbar.php"));
  EXPECT_EQ(getStateValue(ref, "day", "d"), "1");
  EXPECT_EQ(first.table(console, "day_5_2"), (StateSet{{"d", "1"}}));
  EXPECT_EQ(first.table(console, "character"), (StateSet{{"turnsplayed last state change", "123"}}));

  fake.control("actionbar_answer=normal&advance=turnsplayed:7");
  reloadStatus(ref);
  setStateValue(ref, "session", "s", "1");  // nothing to send for a session variable
  EXPECT_EQ(rawGetPageText(actionbarFetchPath(), ref), "{}");
  setStateValue(ref, "day", "d", "1");  // the same value, but the failed copy was never stored
  const JsonValue copy = *firstMember(readJson(rawGetPageText(actionbarFetchPath(), ref)), kServerStateMember);
  EXPECT_EQ(copy.member("day")->member("state")->asString(), R"(fromList [("d","1")])");
  EXPECT_EQ(copy.member("timestamp")->member("turnsplayed")->asString(), "130");
  EXPECT_EQ(first.table(console, "character"), (StateSet{{"turnsplayed last state change", "130"}}));
}

}  // namespace
}  // namespace tarnwick
