// The game's JSON API: reading ApiInfo, the status load's classification
// of where the server answered from, and the checked page fetches.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Brelm/Http/GameFixture.h"

namespace tarnwick {
namespace {

using testing::failureOf;
using testing::GameTest;

TEST(ParseApiInfo, FieldsAreReadWhenAskedFor) {
  // Covers the conversions: turnsplayed is accepted as text or as a number, the 0 in ascensions
  // gives ascension number 1, and 2.9 days are cut to 2, not rounded to 3.
  const ApiInfo info = parseApiInfo(
      readJson(R"({"status":{"name":"Tester","turnsplayed":"123","ascensions":0,"daysthisrun":2.9,"pwd":"abc"}})"));
  EXPECT_EQ(info.characterName(), "Tester");
  EXPECT_EQ(info.turnsPlayed(), 123);
  EXPECT_EQ(info.ascensionNumber(), 1);
  EXPECT_EQ(info.daysThisRun(), 2);
  EXPECT_EQ(info.apiPwd(), "abc");
  EXPECT_EQ(parseApiInfo(readJson(R"({"status":{"turnsplayed":123}})")).turnsPlayed(), 123);

  // Broken fields fail only their readers.
  const ApiInfo broken =
      parseApiInfo(readJson(R"({"status":{"name":"Tester","turnsplayed":"12x","ascensions":[],"daysthisrun":null}})"));
  // The good name is still readable, which shows that parsing the record does not check the other
  // fields.
  EXPECT_EQ(broken.characterName(), "Tester");
  // One kind of damage per reader: pwd is absent, daysthisrun is null, ascensions is an array, and
  // "12x" starts with digits but is not a number.
  EXPECT_EQ(failureOf([&] { broken.apiPwd(); }), "Internal error: Error parsing API text pwd");
  EXPECT_EQ(failureOf([&] { broken.daysThisRun(); }), "Internal error: Error parsing API number daysthisrun");
  EXPECT_EQ(failureOf([&] { broken.ascensionNumber(); }), "Internal error: Error parsing API number ascensions");
  EXPECT_THROW(broken.turnsPlayed(), InternalConsistencyError);
  // A status that is not an object may be refused by the parse or by the reader; the check accepts
  // either, as both calls are inside it.
  EXPECT_THROW(parseApiInfo(readJson(R"({"status":[]})")).characterName(), InternalConsistencyError);
}

// A record whose status is a given outcome, without any network.
RefType refWithStatus(GameTest&, const std::function<RefType()>& make, const std::string& apiJson) {
  RefType ref = make();
  ApiStatusSlot slot;
  slot.set(readJson(apiJson));
  // The slot is filled before the lambda copies it, and it is captured by value because the
  // function object outlives this call.
  ref.processingStuff.statusFunction = [slot](const RefType&) { return slot; };
  return ref;
}

TEST_F(GameTest, InventoryCountsInMemberOrder) {
  // The keys are deliberately unsorted: 1657 before 7 shows that the order of the text is kept.
  // Counts may be numbers or text, and 2.0 and 1e2 are taken as the whole numbers 2 and 100.
  const RefType ref = refWithStatus(
      *this, [this] { return makeRef(); }, R"({"status":{},"inventory":{"25":3,"1657":"10","7":2.0,"8":1e2}})");
  EXPECT_EQ(getInventoryCounts(ref), (std::vector<std::pair<int64_t, int64_t>>{{25, 3}, {1657, 10}, {7, 2}, {8, 100}}));
  EXPECT_EQ(getApiStatus(ref), readJson("{}"));
  // One record serves two failures: a null count, and the absence of any "status" member.
  const RefType bad = refWithStatus(
      *this, [this] { return makeRef(); }, R"({"inventory":{"25":null}})");
  EXPECT_THROW(getInventoryCounts(bad), InternalConsistencyError);
  EXPECT_THROW(getApiStatus(bad), InternalConsistencyError);
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, so
// a missing dump shows up as a failed comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST_F(GameTest, StatusLoadClassifiesByTheFinalPath) {
  loggedIn();
  const RefType ref = makeRef();
  const std::string dump = workDir + "DEBUG-invalid-api-result.json";
  struct Case {
    std::string control;
    std::optional<TarnwickException::Kind> failure;  // nothing: the status object
  };
  // The order matters. The normal load comes first because the failures after it expect its status
  // to be still in place, and the ApiPage case comes last because it leaves the dump file, which
  // must not exist in the cases before it. Its status decodes to [1,2], valid JSON but not an
  // object.
  const Case cases[] = {
      {"mode=normal", std::nullopt},
      {"mode=maint", TarnwickException::Kind::NotLoggedIn},
      {"mode=loggedout", TarnwickException::Kind::NotLoggedIn},
      {"mode=afterlife", TarnwickException::Kind::InValhalla},
      {"mode=moved", TarnwickException::Kind::UrlMismatch},
      {"mode=normal&status=%5B1,2%5D", TarnwickException::Kind::ApiPage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    fake.control(c.control);
    ApiStatusSlot slot;
    loadApiStatus(ref, slot, workDir);
    // Read straight after the call, so the load must have recorded its outcome by the time it
    // returns.
    const std::optional<ApiOutcome> last = session->lastApiResult.get();
    ASSERT_TRUE(last);
    if (!c.failure) {
      EXPECT_EQ(parseApiInfo(slot.get()).characterName(), "Tester");
      EXPECT_EQ(session->lastApiStatus.get(), slot.get());
      continue;
    }
    try {
      // loadApiStatus itself does not throw; the failure is stored in the slot and comes out on
      // reading it.
      slot.get();
      // ADD_FAILURE only records the failure and does not throw, so the handler below is not
      // entered because of it.
      ADD_FAILURE() << "no failure";
    } catch (const TarnwickException& e) {
      EXPECT_EQ(e.kind(), *c.failure) << e.what();
      if (e.kind() == TarnwickException::Kind::ApiPage) {
        EXPECT_STREQ(e.what(), "Error loading API: the answer is not a JSON object");
      }
    }
    // ASSERT leaves the test at once, unlike EXPECT; the last result has to hold an exception
    // here, while the last good status is kept apart from it.
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(*last));
    // The last good status stays.
    EXPECT_EQ(parseApiInfo(*session->lastApiStatus.get()).characterName(), "Tester");
    EXPECT_EQ(std::filesystem::exists(dump), *c.failure == TarnwickException::Kind::ApiPage);
  }
  EXPECT_EQ(readFile(dump), "[1,2]");
  const std::vector<std::string> lines = console.lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "WARNING: got uri: " + fake.baseUrl() + "/news.php when raw-getting API"),
      lines.end());
}

TEST_F(GameTest, ReloadReplacesTheHolderAndAlwaysFillsIt) {
  loggedIn();
  const RefType ref = makeRef();
  // Taken before the request, this is the holder that the reload replaces. It stays unfilled for
  // good, so code that waits for the status has to fetch the current holder after the request, not
  // before.
  const ApiStatusSlot before = session->apiStatusVar.get();
  const RawRetrieveResult got = httpreq(ref, parse_uri_or_fail("/main.php"), Params{}, true, workDir);
  // A reader after the call waits for the reload behind the page.
  EXPECT_EQ(getApiInfo(ref).apiPwd(), "abc123");
  EXPECT_FALSE(before.isFilled());
  // The result carries the holder of its own reload, so a caller can wait for exactly that status
  // even if the session has moved on.
  EXPECT_TRUE(got.statusSlot.get().isFilled());
  EXPECT_EQ(fake.requests().back().rfind("GET " + fake.baseUrl() + apiStatusPath() + " ", 0), 0u);

  // A failure before the loader starts still fills the new holder.
  const RefType broken = makeRef("PHPSESSID=sess1", "relative/base");
  const RawRetrieveResult failed = httpreq(broken, parse_uri_or_fail("/main.php"), std::nullopt, true, workDir);
  // The base address has no host, so nothing can be sent. The session's new holder must still
  // receive the failure: a reader then gets an exception and not the earlier status.
  EXPECT_THROW(session->apiStatusVar.get().get(), InternalConsistencyError);
  EXPECT_THROW(failed.page.get(), InternalConsistencyError);
}

TEST_F(GameTest, RawPagesAreCheckedAgainstTheFinalPath) {
  loggedIn();
  const RefType ref = makeRef();
  // The query is part of the request but does not disturb the comparison with the final path.
  EXPECT_EQ(rawGetPageText("/actionbar.php?x=1", ref), "actionbar");
  struct Case {
    std::string mode;
    std::string failure;
  };
  const Case cases[] = {
      {"maint", "Not logged in"},
      {"loggedout", "Not logged in"},
      {"moved", "Error loading URL: /actionbar.php, received: " + fake.baseUrl() + "/news.php"},
  };
  for (const Case& c : cases) {
    fake.control("mode=" + c.mode);
    const Waiting<std::string> page = rawGetPage("/actionbar.php", ref);
    EXPECT_EQ(failureOf([&] { page(); }), c.failure);
    // The failure is kept with the waiting page, so running it again reports the same text.
    EXPECT_EQ(failureOf([&] { page(); }), c.failure) << "a second run";
  }
  // The wording is that of the status load, but without "WARNING: " in front.
  EXPECT_EQ(console.lines().back(), "got uri: " + fake.baseUrl() + "/news.php when raw-getting /actionbar.php");
}

TEST_F(GameTest, ItemsPlayersAndPosts) {
  loggedIn();
  const RefType ref = makeRef();
  // The first call only returns something to wait on; the second pair of parentheses fetches the
  // result.
  EXPECT_EQ(getItemInfoJson(1, ref)(), readJson(R"({"id":"1","name":"seal tooth"})"));
  EXPECT_EQ(fake.requests().back().rfind("GET " + fake.baseUrl() + itemInfoPath(1) + " ", 0), 0u);
  fake.control("item=not%20json");
  // Only the start is fixed, because the JSON reader's message follows it.
  EXPECT_TRUE(failureOf([&] { getItemInfoJson(1, ref)(); }).starts_with("Error loading API: "));

  // rawPostPage reloads the status behind the post.
  EXPECT_EQ(rawPostPage("/main.php", {{"a", "b"}}, ref), "main page");
  fake.control("player=Some%20One:77");
  // The lookup needs the password from the status, here "abc123", which the reload behind the post
  // has supplied through the session's current holder.
  EXPECT_EQ(getPlayerId("Some One", ref), 77);
  EXPECT_EQ(
      fake.requests().back().rfind("GET " + fake.baseUrl() + "/submitnewchat.php?pwd=abc123&graf=/whois+Some+One ", 0),
      0u);
  // A name the server does not know gives an empty result and no exception.
  EXPECT_EQ(getPlayerId("Nobody", ref), std::nullopt);
  // "#" in a name is escaped, so it cannot end the query.
  EXPECT_EQ(playerLookupPath("abc123", "a#b"), "/submitnewchat.php?pwd=abc123&graf=/whois+a%23b");
  fake.control("player=Some%20One:78");
  EXPECT_EQ(getPlayerId("Some One", ref), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
