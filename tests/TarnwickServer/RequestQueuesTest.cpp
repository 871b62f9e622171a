// The two request roads with stand-in handlers: what the serial dispatcher
// logs, failures as outcomes, one dispatch at a time in arrival order, and
// chat beside a slow dispatch.
#include "TarnwickServer/RequestQueues.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Logging/LoggingFixture.h"
#include "proxy/Responses.h"

namespace tarnwick {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Fixture for both roads. Requests take the serial road through dispatch(), which blocks its own
// thread until the outcome is in, and the concurrent road through queue(), which only pushes. Both
// give back a Slot, so a test can hold several requests in flight and collect the outcomes in the
// order it likes.
class RequestQueuesTest : public testing::LoggingTest {
 protected:
  RefType serverLogRef() {
    return RefType{LogRefStuff{channels->textLogQueue(), channels->textLogQueue()}, {}, {}, false,
                   channels->globalStuff()};
  }

  // Without params the request has no form, which the log shows as Nothing. browserGone is not set
  // here; a test that needs it assigns it before handing the item on.
  RequestQueueItem item(const std::string& uri, std::optional<Params> params = std::nullopt) {
    return RequestQueueItem{parse_uri_or_fail(uri), std::move(params), makeRef(), {}, {}};
  }

  // Queues the item and hands back its reply slot.
  static Slot<Response> queue(RequestQueue& queue, RequestQueueItem item) {
    // The slot has to be copied before the item is moved away. Copies of a Slot share one state,
    // so the reply given through the queued item shows up in this copy.
    Slot<Response> reply = item.replySlot;
    queue.push(std::move(item));
    return reply;
  }

  // Dispatches the item on a thread of its own, as a connection thread
  // does, and hands back a slot with the outcome.
  Slot<Response> dispatch(const std::shared_ptr<SerialDispatcher>& serial, RequestQueueItem item) {
    Slot<Response> reply = item.replySlot;
    // The thread holds its own reference to the dispatcher. The lambda has to be mutable: in a
    // const one std::move(item) would quietly copy the item, and
    // AWaitingRequestIsMovedIntoTheQueue would fail.
    threads.emplace_back([serial, item = std::move(item), reply]() mutable {
      // fulfil stores a thrown failure as well as a response, and get() throws it again in the
      // test. An exception that left the thread function would end the whole test program.
      reply.fulfil([&] { return serial->dispatch(std::move(item)); });
    });
    return reply;
  }

  // The prefix shows which road's handler answered, and toString() keeps the query, so "chat "
  // with /a.php?x=1 gives "chat /a.php?x=1".
  static RequestHandler echo(const std::string& prefix) {
    return [prefix](const Uri& uri, const std::optional<Params>&, const RefType&) {
      return htmlResponse(prefix + uri.toString());
    };
  }

  // A jthread joins when destroyed, so the fixture's end waits for each dispatch. A test has to
  // release what it holds at a gate, or that join blocks.
  std::vector<std::jthread> threads;
};

// Only a TarnwickException is turned into text; other exceptions pass through to the test
// framework. When nothing is thrown, the returned words make a HasSubstr check fail with a
// readable message.
std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const TarnwickException& e) {
    return e.display();
  }
  return "no failure";
}

// A point a stand-in dispatch stops at: it tells that it got there, then
// waits until the test lets it go on.
struct Gate {
  Slot<bool> reached;
  Slot<bool> released;
  void pass() {
    // Has to come before the wait: the tests set released only after they have seen reached, so
    // the other order would leave both sides waiting.
    reached.set(true);
    released.get();
  }
};

// Waits (bounded) until the given number of items wait in the queue.
bool waitingReach(const SerialDispatcher& serial, size_t count) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  // Tests for the exact count, which is reliable only while a gate holds the running dispatch and
  // nothing leaves the queue. The running request is not counted: one running and one behind it
  // gives 1.
  while (serial.waiting() != count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Calls dispatchLogged directly, without a queue or a second thread, so the log lines come in a
// fixed order.
TEST_F(RequestQueuesTest, SerialStepLogsTheRequestAndTimesTheDispatch) {
  const RequestHandler dispatcher = [](const Uri& uri, const std::optional<Params>&, const RefType&) {
    if (uri.path == "/fail.php") throw InternalError("boom");
    return htmlResponse("page");
  };
  EXPECT_EQ(dispatchLogged(serverLogRef(), dispatcher,
                           item("/login.php?x=1", Params{{"loginname", "bob"}, {"password", "secret"}}))
                .body,
            "page");
  EXPECT_THROW(dispatchLogged(serverLogRef(), dispatcher, item("/fail.php")), TarnwickException);
  // The failed request has its line too, so this log does not depend on the outcome.
  EXPECT_THAT(logLines("files-downloaded.txt"),
              ElementsAre(R"("proxy:/login.php?x=1"  Just [("loginname","bob"),("password","********")])",
                          R"("proxy:/fail.php"  Nothing)"));
  // The stamps are all equal and the duration is 0.0ms, so this relies on the fixture's clock
  // standing still. A dispatch that throws leaves its ">" line without a matching "<" line.
  EXPECT_THAT(logLines("timing-log.txt"),
              ElementsAre("request: /login.php?x=1",
                          "  [2012-05-06 14:03:27.123456 UTC      >] creating response for: /login.php?x=1",
                          "  [2012-05-06 14:03:27.123456 UTC      <] creating response for: /login.php?x=1 (    0.0ms)",
                          "request: /fail.php",
                          "  [2012-05-06 14:03:27.123456 UTC      >] creating response for: /fail.php"));
  EXPECT_THAT(console.lines(), ElementsAre("log:creating response for: /fail.php exception: Internal error: boom"));
}

// The browser's challenge login and a password change: files-downloaded.txt
// shows none of their secrets, and no value longer than 256 bytes whole.
TEST_F(RequestQueuesTest, RequestLinesHideSecretsAndCutLongValues) {
  const RequestHandler dispatcher = [](const Uri&, const std::optional<Params>&, const RefType&) {
    return htmlResponse("page");
  };
  // Masking depends on the path as well as the name: "response" is hidden for /login.php, in form
  // and query alike, but shown for /account.php. An empty password is masked too, so the log does
  // not tell that it was empty. Of the 300-byte value the first 256 bytes stay, followed by a note
  // of the full length.
  const std::pair<RequestQueueItem, std::string> cases[] = {
      {item("/login.php", Params{{"loginname", "bob"}, {"password", ""}, {"challenge", "c1"}, {"response", "d1"}}),
       R"("proxy:/login.php"  Just [("loginname","bob"),("password","********"),("challenge","c1"),)"
       R"(("response","********")])"},
      {item("/login.php?response=d2"), R"("proxy:/login.php?response=********"  Nothing)"},
      {item("/account.php", Params{{"oldpassword", "o1"}, {"newPassword", "n1"}, {"response", "r"}}),
       R"("proxy:/account.php"  Just [("oldpassword","********"),("newPassword","********"),("response","r")])"},
      {item("/up.php", Params{{"file", std::string(300, 'f')}}),
       R"("proxy:/up.php"  Just [("file",")" + std::string(256, 'f') + R"(...[cut, 300 bytes]")])"},
  };
  for (const auto& [request, line] : cases) dispatchLogged(serverLogRef(), dispatcher, request);
  std::vector<std::string> expected;
  for (const auto& [request, line] : cases) expected.push_back(line);
  EXPECT_EQ(logLines("files-downloaded.txt"), expected);
}

TEST_F(RequestQueuesTest, FailureIsTheOutcomeAndTheNextRequestIsStillDispatched) {
  const RequestHandler failing = [](const Uri& uri, const std::optional<Params>&, const RefType&) -> Response {
    throw InternalError("no page for " + uri.path);
  };
  // The third argument serves the serial road and the fourth the concurrent one; here both fail
  // alike.
  RequestQueues queues(console, serverLogRef(), failing, failing);
  Slot<Response> page = dispatch(queues.serial(), item("/main.php"));
  Slot<Response> chat = queue(*queues.concurrent(), item("/newchatmessages.php"));
  for (Slot<Response>* slot : {&page, &chat}) {
    try {
      slot->get();
      // ADD_FAILURE records the failure without throwing, so the catch below cannot swallow it.
      ADD_FAILURE() << "expected the handler's failure";
    } catch (const TarnwickException& e) {
      // The prefix ends at the slash because the two requests have different paths after it.
      EXPECT_THAT(e.display(), ::testing::StartsWith("Internal error: no page for /"));
    }
  }
  RequestQueues working(console, serverLogRef(), echo("page "), echo("chat "));
  EXPECT_EQ(working.serial()->dispatch(item("/a.php")).body, "page /a.php");
  EXPECT_EQ(queue(*working.concurrent(), item("/favicon.ico")).get().body, "chat /favicon.ico");
}

TEST_F(RequestQueuesTest, PageRequestsAreDispatchedOneAfterTheOther) {
  Gate firstGate;
  // The dispatches run on different threads. The lock keeps the record intact even if two of them
  // did overlap, so the test then fails on the order of events and not through a data race.
  std::mutex eventsMutex;
  std::vector<std::string> events;
  auto record = [&](std::string event) {
    std::lock_guard lock(eventsMutex);
    events.push_back(std::move(event));
  };
  const RequestHandler dispatcher = [&](const Uri& uri, const std::optional<Params>&, const RefType&) {
    record("start " + uri.path);
    if (uri.path == "/first.php") firstGate.pass();
    record("end " + uri.path);
    return htmlResponse(uri.path);
  };
  RequestQueues queues(console, serverLogRef(), dispatcher, echo(""));
  Slot<Response> first = dispatch(queues.serial(), item("/first.php"));
  // Makes sure the first request is running before the second is sent; otherwise the second thread
  // could get in first.
  firstGate.reached.get();
  // Requests that arrive meanwhile wait, and come in the order they arrived.
  Slot<Response> second = dispatch(queues.serial(), item("/second.php"));
  // The second request has to be in the queue before the third thread starts, since two threads
  // started together could arrive in either order.
  ASSERT_TRUE(waitingReach(*queues.serial(), 1));
  Slot<Response> third = dispatch(queues.serial(), item("/third.php"));
  ASSERT_TRUE(waitingReach(*queues.serial(), 2));
  firstGate.released.set(true);
  EXPECT_EQ(first.get().body, "/first.php");
  EXPECT_EQ(second.get().body, "/second.php");
  EXPECT_EQ(third.get().body, "/third.php");
  // Read without the lock: the three replies are in, and each dispatch records its end before it
  // returns its response.
  EXPECT_THAT(events, ElementsAre("start /first.php", "end /first.php", "start /second.php", "end /second.php",
                                  "start /third.php", "end /third.php"));
  // The timing log shows the two dispatches one after the other, not nested.
  std::vector<std::string> timing = logLines("timing-log.txt");
  // Drops the "request:" lines, which leaves a ">" and a "<" line for each of three requests, six
  // in all.
  std::erase_if(timing, [](const std::string& line) { return line.find("creating response for") == line.npos; });
  ASSERT_EQ(timing.size(), 6u);
  EXPECT_THAT(timing[0], ::testing::EndsWith(">] creating response for: /first.php"));
  // The "<" lines end with the measured time, so they are matched by substring and not by their
  // end.
  EXPECT_THAT(timing[1], ::testing::HasSubstr("<] creating response for: /first.php"));
  EXPECT_THAT(timing[2], ::testing::EndsWith(" >] creating response for: /second.php"));
  EXPECT_THAT(timing[3], ::testing::HasSubstr(" <] creating response for: /second.php"));
}

// A dispatch that fails on a connection's thread still hands the requests
// that came meanwhile to the serial thread; once the dispatcher is closed,
// those already queued are still dispatched and a new one that would wait
// fails at once.
TEST_F(RequestQueuesTest, AFailedDispatchHandsOverAndAClosedDispatcherFinishesItsQueue) {
  Gate firstGate;
  const RequestHandler dispatcher = [&](const Uri& uri, const std::optional<Params>&, const RefType&) {
    if (uri.path == "/first.php") {
      firstGate.pass();
      throw InternalError("the first page failed");
    }
    return htmlResponse(uri.path);
  };
  RequestQueues queues(console, serverLogRef(), dispatcher, echo(""));
  Slot<Response> first = dispatch(queues.serial(), item("/first.php"));
  firstGate.reached.get();
  Slot<Response> second = dispatch(queues.serial(), item("/second.php"));
  ASSERT_TRUE(waitingReach(*queues.serial(), 1));
  // Closed while the first request is still held and the second is queued, so both have to finish
  // after the close.
  queues.serial()->close();
  // Has to run before the gate is released: while the first dispatch is running this request would
  // have to wait, and that is what a closed dispatcher refuses. An idle one still dispatches, as
  // the last check shows.
  EXPECT_THAT(failureOf([&] { queues.serial()->dispatch(item("/late.php")); }),
              ::testing::HasSubstr("the proxy is stopping"));
  firstGate.released.set(true);
  EXPECT_THAT(failureOf([&] { first.get(); }), ::testing::HasSubstr("the first page failed"));
  // The bounded wait comes first so that a lost handover fails the test, where get() alone would
  // block for good.
  ASSERT_TRUE(second.waitFor(60s));
  EXPECT_EQ(second.get().body, "/second.php");
  // Idle again: a request is dispatched at once on the caller's thread.
  EXPECT_EQ(queues.serial()->dispatch(item("/again.php")).body, "/again.php");
}

// A page request that waits for its turn is moved into the queue, never
// copied: its form reaches the dispatcher where the connection put it.
TEST_F(RequestQueuesTest, AWaitingRequestIsMovedIntoTheQueue) {
  Gate firstGate;
  const char* seen = nullptr;
  const RequestHandler dispatcher = [&](const Uri& uri, const std::optional<Params>& form, const RefType&) {
    if (uri.path == "/first.php") firstGate.pass();
    else seen = form->front().second.data();
    return htmlResponse(uri.path);
  };
  RequestQueues queues(console, serverLogRef(), dispatcher, echo(""));
  Slot<Response> first = dispatch(queues.serial(), item("/first.php"));
  firstGate.reached.get();
  // The value of 1 << 20 = 1048576 bytes lies on the heap. A move hands that buffer on at the same
  // address, while a copy would have to allocate another.
  RequestQueueItem waiting = item("/form.php", Params{{"a", std::string(size_t{1} << 20, 'x')}});
  const char* const where = waiting.formParams->front().second.data();
  Slot<Response> second = dispatch(queues.serial(), std::move(waiting));
  ASSERT_TRUE(waitingReach(*queues.serial(), 1));
  firstGate.released.set(true);
  EXPECT_EQ(first.get().body, "/first.php");
  EXPECT_EQ(second.get().body, "/form.php");
  // Both are const char*, so EXPECT_EQ compares the addresses and does not read the text, which
  // may be freed by now. Having the second reply first makes reading seen free of a race.
  EXPECT_EQ(seen, where);
}

TEST_F(RequestQueuesTest, ChatRequestsAreNotWrittenToTheLogs) {
  RequestQueues queues(console, serverLogRef(), echo(""), echo("chat "));
  // The reply is awaited before the logs are read, so a line written ahead of the dispatch would
  // be found.
  EXPECT_EQ(queue(*queues.concurrent(), item("/submitnewchat.php?graf=hi")).get().body,
            "chat /submitnewchat.php?graf=hi");
  EXPECT_TRUE(logLines("files-downloaded.txt").empty());
  EXPECT_TRUE(logLines("timing-log.txt").empty());
}

// Adds nothing to the fixture; the separate suite name lets a test filter pick out or leave out
// these tests.
class RequestQueuesConcurrency : public RequestQueuesTest {};

TEST_F(RequestQueuesConcurrency, SerialDispatcherNeverRunsTwoDispatchesAtOnce) {
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  std::atomic<int> dispatched{0};
  const RequestHandler dispatcher = [&](const Uri& uri, const std::optional<Params>&, const RefType&) {
    // fetch_add returns the count before this dispatch, so the added 1 includes it: a dispatch
    // that runs alone gets 1, an overlapping one at least 2.
    const int now = active.fetch_add(1) + 1;
    int seen = most.load();
    // Raises most to now without losing a higher value. A failed exchange reloads seen, so the
    // loop ends once this thread has stored its count or another has stored one at least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Gives other threads a chance to run between the two counter changes, where an overlap would
    // show.
    std::this_thread::yield();
    dispatched.fetch_add(1);
    active.fetch_sub(1);
    return htmlResponse(uri.path);
  };
  RequestQueues queues(console, serverLogRef(), dispatcher, echo(""));
  constexpr int kThreads = 8;
  constexpr int kRequests = 25;
  // Sized before the threads start, and each thread appends only to its own row, so no lock is
  // needed.
  std::vector<std::vector<std::string>> replies(kThreads);
  std::vector<std::thread> connections;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it; the rest may be references since the
    // threads are joined below, before those locals go.
    connections.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i)
        replies[t].push_back(
            queues.serial()->dispatch(item("/p" + std::to_string(t) + "-" + std::to_string(i))).body);
    });
  }
  for (auto& thread : connections) thread.join();
  // Checks that each caller got the answer to its own request, in its own order: thread 3's eighth
  // reply is /p3-7.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRequests; ++i) EXPECT_EQ(replies[t][i], "/p" + std::to_string(t) + "-" + std::to_string(i));
  EXPECT_EQ(dispatched.load(), kThreads * kRequests);
  EXPECT_EQ(most.load(), 1);
}

TEST_F(RequestQueuesConcurrency, ChatIsAnsweredWhileASlowPageDispatchRuns) {
  Slot<bool> pageStarted;
  Slot<bool> releasePage;
  // The captured slots are copies that share their state with the test's own. The lambda is
  // mutable so that it can call set and get on them.
  const RequestHandler slowPage = [pageStarted, releasePage](const Uri&, const std::optional<Params>&,
                                                             const RefType&) mutable {
    pageStarted.set(true);
    releasePage.get();
    return htmlResponse("page");
  };
  // The first chat request waits for the second: chat requests run beside
  // each other as well as beside the dispatch.
  Slot<bool> secondChatArrived;
  const RequestHandler chat = [secondChatArrived](const Uri& uri, const std::optional<Params>&,
                                                  const RefType&) mutable {
    if (uri.path == "/newchatmessages.php") secondChatArrived.get();
    else secondChatArrived.set(true);
    return plainResponse("chat " + uri.path);
  };
  RequestQueues queues(console, serverLogRef(), slowPage, chat);
  Slot<Response> page = dispatch(queues.serial(), item("/main.php"));
  pageStarted.get();
  Slot<Response> firstChat = queue(*queues.concurrent(), item("/newchatmessages.php"));
  Slot<Response> secondChat = queue(*queues.concurrent(), item("/submitnewchat.php"));
  // If the concurrent road ran one request at a time, the first would wait for a second that never
  // started; the time limit turns that into a failed check.
  ASSERT_TRUE(firstChat.waitFor(60s));
  ASSERT_TRUE(secondChat.waitFor(60s));
  EXPECT_EQ(firstChat.get().body, "chat /newchatmessages.php");
  EXPECT_EQ(secondChat.get().body, "chat /submitnewchat.php");
  // The page is still held here, so both chat answers came while its dispatch was running.
  EXPECT_FALSE(page.isFilled());
  releasePage.set(true);
  EXPECT_EQ(page.get().body, "page");
}

// Requests that waited for their turn while their browser went away are
// not dispatched: each gets a failure and one console line; those whose
// browser is still there are dispatched in their order.
TEST_F(RequestQueuesConcurrency, WaitingRequestsWhoseBrowserHasGoneAreNotDispatched) {
  Gate firstGate;
  std::mutex dispatchedMutex;
  std::vector<std::string> dispatched;
  const RequestHandler dispatcher = [&](const Uri& uri, const std::optional<Params>&, const RefType&) {
    if (uri.path == "/first.php") firstGate.pass();
    std::lock_guard lock(dispatchedMutex);
    dispatched.push_back(uri.toString());
    return htmlResponse(uri.path);
  };
  RequestQueues queues(console, serverLogRef(), dispatcher, echo(""));
  Slot<Response> first = dispatch(queues.serial(), item("/first.php"));
  firstGate.reached.get();
  struct Case {
    std::string uri;
    bool gone;
  };
  // The live request stands between two abandoned ones, so the dispatcher has to skip one,
  // dispatch the next and skip again.
  const Case cases[] = {{"/adventure.php?snarfblat=1", true}, {"/main.php", false}, {"/adventure.php?x=2", true}};
  std::vector<Slot<Response>> replies;
  // The test sets the flag while another thread may read it, hence the atomic. Shared ownership
  // keeps it valid for as long as a request holds the callback.
  auto browsersGone = std::make_shared<std::atomic<bool>>(false);
  for (const Case& c : cases) {
    RequestQueueItem waiting = item(c.uri);
    if (c.gone) waiting.browserGone = [browsersGone] { return browsersGone->load(); };
    else waiting.browserGone = [] { return false; };
    replies.push_back(dispatch(queues.serial(), std::move(waiting)));
    // replies.size() is 1, 2 and 3 in turn, so each request is in the queue before the next is
    // sent.
    ASSERT_TRUE(waitingReach(*queues.serial(), replies.size()));
  }
  // Set before the gate opens; otherwise the first waiting request could get its turn while its
  // browser still counts as present.
  browsersGone->store(true);
  firstGate.released.set(true);
  EXPECT_EQ(first.get().body, "/first.php");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].uri);
    if (cases[i].gone) {
      EXPECT_THAT(failureOf([&] { replies[i].get(); }), HasSubstr("the browser closed the connection"));
      EXPECT_THAT(console.lines(),
                  Contains("INFO: browser closed the connection, request not sent: " + cases[i].uri));
    } else {
      EXPECT_EQ(replies[i].get().body, "/main.php");
    }
  }
  std::lock_guard lock(dispatchedMutex);
  // The abandoned requests are missing here, so they failed without reaching the handler.
  EXPECT_THAT(dispatched, ElementsAre("/first.php", "/main.php"));
}

}  // namespace
}  // namespace tarnwick
