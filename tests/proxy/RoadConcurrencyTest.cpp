// The page road with several things in flight at once, against the fake
// game server: asynchronous page submissions of one session, and a chat
// request served while a page dispatch waits.
#include <gmock/gmock.h>

#include <thread>

#include "proxy/ChatHandler.h"
#include "proxy/GameRoadFixture.h"
#include "proxy/RequestRecord.h"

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

// A page's status reload and page-load row as the connection handler's
// record leaves them: among its follow-ups, which the test runs in place of
// the connection's thread.
class FollowUpsConcurrency : public testing::RoadEndToEndTest {
 protected:
  std::shared_ptr<FollowUps> followUps = std::make_shared<FollowUps>();
  std::vector<std::string> forkedLabels;  // what the road forked instead

  void SetUp() override {
    parts->fork = [this](Console& c, std::string label, std::function<void()> action) {
      forkedLabels.push_back(label);
      forks.start(c, std::move(label), std::move(action));
    };
  }

  RefType pageRef() {
    RefType base = baseRef();
    base.otherStuff.followUps = followUps;
    const RefType ref = makeRefWith(parts, base);
    EXPECT_TRUE(ref.stateValid);
    return ref;
  }

  bool rowsPending() { return !channels->globalStuff()->pageLogsPending.waitForNone(std::chrono::seconds(0)); }

  // Runs the follow-ups on a thread of their own, as the connection's
  // thread does after its reply; the id of that thread.
  std::thread::id runFollowUps() {
    std::thread connection([this] { followUps->runAll(); });
    const std::thread::id id = connection.get_id();
    connection.join();
    return id;
  }
};

TEST_F(FollowUpsConcurrency, TheStatusReloadAndTheRowRunAmongTheFollowUpsInThatOrder) {
  const RefType ref = pageRef();
  const long statusRequests = requestsFor("/api.php");
  EXPECT_EQ(refProcessPage(ref)(ref, parse_uri_or_fail("/main.php"), std::nullopt).get().page.body, "main page");
  ApiStatusSlot after = refSessionData(ref)->apiStatusVar.get();
  std::thread::id filledOn;
  bool rowPendingWhenFilled = false;
  after.whenFilled([&] {
    filledOn = std::this_thread::get_id();
    rowPendingWhenFilled = rowsPending();
  });
  // The page is answered; its status reload and its row wait for the reply.
  EXPECT_FALSE(after.isFilled());
  EXPECT_TRUE(rowsPending());
  EXPECT_EQ(requestsFor("/api.php"), statusRequests);

  const std::thread::id connection = runFollowUps();
  EXPECT_EQ(filledOn, connection);
  EXPECT_TRUE(rowPendingWhenFilled);
  EXPECT_FALSE(rowsPending());
  EXPECT_EQ(requestsFor("/api.php"), statusRequests + 1);
  EXPECT_THAT(forkedLabels, ::testing::Not(::testing::Contains("proxy:logresult")));
  EXPECT_EQ(pageLoadRows("requestedurl, statusafter IS NOT NULL"), (std::vector<DbRow>{{"/main.php", "1"}}));
}

TEST_F(FollowUpsConcurrency, AStatusReaderBeforeTheReplyRunsTheReloadItselfAndTheRowStillComes) {
  const RefType ref = pageRef();
  const long statusRequests = requestsFor("/api.php");
  EXPECT_TRUE(refProcessPage(ref)(ref, parse_uri_or_fail("/main.php"), std::nullopt).get().success);
  ApiStatusSlot after = refSessionData(ref)->apiStatusVar.get();
  std::thread::id filledOn;
  after.whenFilled([&] { filledOn = std::this_thread::get_id(); });
  // A script's status read while the follow-ups have not run.
  EXPECT_TRUE(refStatus(ref).isFilled());
  EXPECT_EQ(filledOn, std::this_thread::get_id());

  runFollowUps();
  EXPECT_FALSE(rowsPending());
  EXPECT_EQ(requestsFor("/api.php"), statusRequests + 1);
  EXPECT_EQ(pageLoadRows("requestedurl, statusafter IS NOT NULL"), (std::vector<DbRow>{{"/main.php", "1"}}));
}

}  // namespace
}  // namespace tarnwick
