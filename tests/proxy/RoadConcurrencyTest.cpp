// The page road with several things in flight at once, against the fake
// game server: asynchronous page submissions of one session, and a chat
// request served while a page dispatch waits.
#include <gmock/gmock.h>

#include <thread>

#include "proxy/ChatHandler.h"
#include "proxy/GameRoadFixture.h"
#include "proxy/RequestRecord.h"
#include "Util/Eventually.h"

namespace tarnwick {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

class PageRoadConcurrency : public testing::RoadEndToEndTest {};

TEST_F(PageRoadConcurrency, AsyncSubmissionsOfOneSessionEachGetTheirOwnOutcome) {
  const RefType ref = makeRefWith(parts, baseRef());
  ASSERT_TRUE(ref.stateValid);
  constexpr int kPages = 6;
  // All submitted before any is awaited, as a script's async submissions.
  std::vector<Slot<PageOutcome>> pending;
  for (int n = 0; n < kPages; ++n)
    pending.push_back(refProcessPage(ref)(ref, parse_uri_or_fail("/__echo?n=" + std::to_string(n)), std::nullopt));

  // Every outcome is read from two threads.
  std::vector<std::thread> readers;
  std::vector<std::string> bodies(2 * kPages);
  for (int reader = 0; reader < 2 * kPages; ++reader)
    readers.emplace_back([&, reader] { bodies[reader] = pending[reader % kPages].get().page.body; });
  for (std::thread& t : readers) t.join();
  for (int reader = 0; reader < 2 * kPages; ++reader)
    EXPECT_THAT(bodies[reader], HasSubstr("/__echo?n=" + std::to_string(reader % kPages) + " HTTP/1.1"));

  settle();
  std::vector<DbRow> expected;
  for (int n = 0; n < kPages; ++n) expected.push_back({"/__echo?n=" + std::to_string(n)});
  EXPECT_THAT(pageLoadRows("requestedurl"), UnorderedElementsAreArray(expected));
  // Every row has its statuses: each page waited for the one before it.
  EXPECT_EQ(pageLoadRows("statusbefore IS NOT NULL AND statusafter IS NOT NULL"),
            std::vector<DbRow>(kPages, DbRow{"1"}));
}

TEST_F(PageRoadConcurrency, ChatIsAnsweredWhileAPageDispatchWaits) {
  Slot<bool> chatAnswered;
  Slot<bool> dispatchWaiting;
  // intercept.lua of the page holds the dispatch until the chat is answered.
  parts->scripts.intercept = [&](const RefType& ref, const Uri& uri, const Params&,
                                 const std::string&) -> ScriptResult<InterceptResult> {
    dispatchWaiting.set(true);
    if (!chatAnswered.waitFor(std::chrono::seconds(30))) return ScriptFailure{"the chat was not answered", ""};
    const PageOutcome page = refProcessPage(ref)(ref, uri, std::nullopt).get();
    return InterceptResult{page.page.body, page.page.uri};
  };
  std::thread chat([&] {
    ASSERT_TRUE(dispatchWaiting.waitFor(std::chrono::seconds(30)));
    const Response polled = handleChat(parts, parse_uri_or_fail("/newchatmessages.php?lasttime=0"), std::nullopt,
                                       baseRef("PHPSESSID=sess1", "w"));
    EXPECT_THAT(polled.body, HasSubstr("\"msg\":\"hello\""));
    chatAnswered.set(true);
  });
  const Response page = dispatch("/main.php");
  chat.join();
  EXPECT_EQ(page.body, "printed:main page");
  settle();
}

// Page-load rows of two sessions whose pages are served one after the
// other: one session's status silent past the network time limit (5
// seconds here) holds none of the other's rows, and its own row is still
// written, with that failure as the status after.
class PageLoadRowConcurrency : public testing::RoadEndToEndTest {};

TEST_F(PageLoadRowConcurrency, OneSessionsSilentStatusHoldsNoRowOfAnotherAndItsOwnRowStillComes) {
  fake.control("session=sess2");
  const RefType first = makeRefWith(parts, baseRef());
  const RefType second = makeRefWith(parts, baseRef("PHPSESSID=sess2"));
  ASSERT_TRUE(first.stateValid);
  ASSERT_TRUE(second.stateValid);

  fake.control("slowstatus=sess1:20");
  EXPECT_TRUE(refProcessPage(first)(first, parse_uri_or_fail("/main.php?held=1"), std::nullopt).get().success);
  const ApiStatusSlot heldStatus = refSessionData(first)->apiStatusVar.get();
  for (int n = 1; n <= 3; ++n)
    EXPECT_TRUE(refProcessPage(second)(second, parse_uri_or_fail("/main.php?n=" + std::to_string(n)), std::nullopt)
                    .get()
                    .success);
  const auto rowsWhere = [&](const std::string& columns, const std::string& where) {
    return pageLoads.call([&](Database& db) {
      return query_db(console, db, "SELECT " + columns + " FROM pageloads WHERE " + where + " ORDER BY idx");
    });
  };
  const std::string ofSecond = "requestedurl LIKE '%n=%'";
  EXPECT_TRUE(testing::eventually([&] { return rowsWhere("requestedurl", ofSecond).size() == 3; }));
  EXPECT_FALSE(heldStatus.isFilled()) << "the rows came only once the silent status had ended";
  EXPECT_EQ(rowsWhere("requestedurl", ofSecond),
            (std::vector<DbRow>{{"/main.php?n=1"}, {"/main.php?n=2"}, {"/main.php?n=3"}}));

  // The held session's row: written once the network time limit has
  // passed, without the status after; the status request was cancelled
  // then, not at the exchange limit.
  waitForRows();
  fake.control("slowstatus=sess1:0");
  EXPECT_EQ(rowsWhere("requestedurl, statusafter IS NULL", "requestedurl LIKE '%held%'"),
            (std::vector<DbRow>{{"/main.php?held=1", "1"}}));
  try {
    heldStatus.get();
    ADD_FAILURE() << "the silent status did not fail";
  } catch (...) {
    EXPECT_THAT(failureText(std::current_exception()),
                HasSubstr("did not complete within 5 seconds (TARNWICK_NETWORK_TIMEOUT); the request was cancelled"));
  }
}

}  // namespace
}  // namespace tarnwick
