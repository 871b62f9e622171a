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

}  // namespace
}  // namespace tarnwick
