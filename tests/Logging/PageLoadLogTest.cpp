#include "Logging/PageLoadLog.h"

#include <gmock/gmock.h>

#include "Logging/LoggingFixture.h"
#include "Util/Md5.h"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Rows = std::vector<DbRow>;

// A session whose page-load writer runs each action at once on a real
// page-load database.
class PageLoadLogTest : public testing::LoggingTest {
 protected:
  Database db{dirs.workDir + "Hero-3.ascension-log.sqlite3"};
  std::shared_ptr<SessionDataType> session = std::make_shared<SessionDataType>(
      [this](const RefType&, DbAction action) { action(db); }, [](const RefType&, DbAction) {});
  LocalTime fetchTime = ManualClock(clock.now(), 7200, "CEST").toLocal(clock.now());
  LoadedState before = makeState("1");
  LoadedState after = makeState("2");

  void SetUp() override {
    exec_db(console, db, kPageloadsTableStatement);
    session->characterState.set(std::make_pair(StateIdentity{"Hero", 3, 1, "sid"}, before));
  }

  static LoadedState makeState(const std::string& turns) {
    LoadedState s;
    s.request = {{"not", "logged"}};
    s.session = {{"not", "logged"}};
    s.character = {{"quote", "a\"b\\c\xe9"}, {"name", "Hero"}};
    s.day = {{"turns", turns}};
    return s;
  }

  RefType readableRef(std::optional<std::string> cookie = "PHPSESSID=abc123") {
    RefType ref = makeRef("s", session, std::move(cookie));
    ref.stateValid = true;
    return ref;
  }

  void logPage(const RefType& ref, const std::string& requested, std::optional<Params> params,
               ApiOutcome statusBefore = readJson(R"({"pwd": "abc", "turns": [1, 2.50]})"),
               std::optional<LoadedState> stateBefore = std::nullopt) {
    log_page_result(ref, std::move(statusBefore), fetchTime, stateBefore ? stateBefore : before,
                    parse_uri_or_fail(requested), std::move(params),
                    parse_uri_or_fail(requested.starts_with("/") ? "http://127.0.0.1" + requested : requested),
                    std::string("<p>caf\xe9\0!</p>", 13),
                    std::make_exception_ptr(NetworkError("down")), after);
  }

  Rows rows(const std::string& columns) { return query_db(console, db, "SELECT " + columns + " FROM pageloads;"); }
};

TEST_F(PageLoadLogTest, GetRowHoldsEveryColumn) {
  logPage(readableRef(), "/main.php", std::nullopt);
  const std::string state = "[(\"character\",fromList [(\"name\",\"Hero\"),(\"quote\",\"a\\\"b\\\\c\\233\")]),"
                            "(\"ascension\",fromList []),(\"day\",fromList [(\"turns\",\"";
  EXPECT_EQ(rows("*"), (Rows{{"1", "2012-05-06 16:03:27.123456 CEST", R"({"pwd":"abc","turns":[1,2.5]})",
                              std::nullopt, state + "1\")])]", state + "2\")])]", md5_hex("abc123"), "/main.php",
                              std::nullopt, "http://127.0.0.1/main.php", std::string("<p>caf\xe9\0!</p>", 13)}}));
  EXPECT_THAT(console.lines(), IsEmpty());
}

// A row waits in the writer's line with the state as it was when the page
// was logged: changes made to the sets meanwhile do not reach it, and its
// stored columns are the printed snapshots, byte for byte.
TEST_F(PageLoadLogTest, AWaitingRowStoresTheStateAsLogged) {
  std::vector<DbAction> waiting;
  session = std::make_shared<SessionDataType>([&waiting](const RefType&, DbAction action) {
    waiting.push_back(std::move(action));
  }, [](const RefType&, DbAction) {});
  session->characterState.set(std::make_pair(StateIdentity{"Hero", 3, 1, "sid"}, before));
  LoadedState logged = after;
  logged.ascension = {{"line\nbreak", "\n\t\x01"}, {"empty", ""}};
  const std::string printed = printed_state_snapshot(logged);
  log_page_result(readableRef(), JsonValue(), fetchTime, before, parse_uri_or_fail("/main.php"), std::nullopt,
                  parse_uri_or_fail("http://127.0.0.1/main.php"), "page", JsonValue(), logged);
  logged.ascension.insert_or_assign("empty", "changed");
  logged.day.erase("turns");
  before.character.insert_or_assign("name", "Changed");
  ASSERT_EQ(waiting.size(), 1u);
  waiting.front()(db);
  EXPECT_EQ(printed,
            "[(\"character\",fromList [(\"name\",\"Hero\"),(\"quote\",\"a\\\"b\\\\c\\233\")]),"
            "(\"ascension\",fromList [(\"empty\",\"\"),(\"line\\nbreak\",\"\\n\\t\\SOH\")]),"
            "(\"day\",fromList [(\"turns\",\"2\")])]");
  EXPECT_EQ(rows("statebefore, stateafter"), (Rows{{printed_state_snapshot(makeState("1")), printed}}));
}

TEST_F(PageLoadLogTest, PasswordsInParametersAndUrisAreMasked) {
  logPage(readableRef(), "/login.php?password=inquery",
          Params{{"loginname", "me"}, {"password", "hunter2"}, {"x", "\"q\""}});
  logPage(readableRef(), "/empty.php", Params{});
  logPage(readableRef(), "http://me:hunter2@127.0.0.1/main.php", std::nullopt);
  EXPECT_EQ(rows("idx, requestedurl, parameters, retrievedurl"),
            (Rows{{"1", "/login.php?password=********",
                   R"([("loginname","me"),("password","********"),("x","\"q\"")])",
                   "http://127.0.0.1/login.php?password=********"},
                  {"2", "/empty.php", "[]", "http://127.0.0.1/empty.php"},
                  {"3", "http://me:********@127.0.0.1/main.php", std::nullopt,
                   "http://me:********@127.0.0.1/main.php"}}));
}

TEST_F(PageLoadLogTest, ChallengeResponsesAndEveryPassNameAreMasked) {
  logPage(readableRef(), "/login.php", Params{{"challenge", "c1"}, {"response", "d1"}, {"password", ""}});
  logPage(readableRef(), "/account.php?response=r", Params{{"oldpassword", "o1"}, {"NEWPASSWORD", "n1"}});
  EXPECT_EQ(rows("requestedurl, parameters"),
            (Rows{{"/login.php", R"([("challenge","c1"),("response","********"),("password","********")])"},
                  {"/account.php?response=r", R"([("oldpassword","********"),("NEWPASSWORD","********")])"}}));
}

TEST_F(PageLoadLogTest, FailedStatusLoadsStoreNull) {
  logPage(readableRef(), "/main.php", std::nullopt, std::make_exception_ptr(NetworkError("down")));
  EXPECT_EQ(rows("statusbefore, statusafter, requestedurl"), (Rows{{std::nullopt, std::nullopt, "/main.php"}}));
}

TEST_F(PageLoadLogTest, UnreadableStateLogsNothing) {
  const RefType unreadable = makeRef("s", session);
  try {
    logPage(unreadable, "/main.php", std::nullopt);
    FAIL() << "expected a failure";
  } catch (const TarnwickException& e) {
    EXPECT_EQ(e.display(), "Internal error: Invalid state while trying to read");
  }
  EXPECT_THAT(console.lines(), ElementsAre("State invalid while logging and trying to get session state"));

  // Readable at the end of the fetch but not at its start: no snapshot.
  LogItem item{fetchTime, JsonValue(), JsonValue(), std::nullopt, after, "sid", parse_uri_or_fail("/a"),
               std::nullopt, parse_uri_or_fail("/a"), "page"};
  try {
    print_log_msg(readableRef(), item);
    FAIL() << "expected a failure";
  } catch (const TarnwickException& e) {
    EXPECT_EQ(e.display(), "Internal error: Invalid state while logging");
  }

  session->characterState.set(std::nullopt);
  EXPECT_THROW(logPage(readableRef(), "/main.php", std::nullopt), InternalConsistencyError);
  EXPECT_EQ(rows("count(*)"), (Rows{{"0"}}));
}

TEST_F(PageLoadLogTest, PageWithoutSessionCookieIsSkippedAndLaterPagesLogged) {
  EXPECT_THROW(logPage(readableRef(std::nullopt), "/first.php", std::nullopt), InternalConsistencyError);
  logPage(readableRef(), "/second.php", std::nullopt);
  EXPECT_EQ(rows("idx, requestedurl"), (Rows{{"1", "/second.php"}}));
}

}  // namespace
}  // namespace tarnwick
