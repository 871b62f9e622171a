/*
 * Checks how request records share state: two records of one session, one for pages and one for
 * chat, reach the same session data and process record through shared pointers, while each keeps
 * its own request-class cells, log queue and state flag. A write through one record is read back
 * through the other, or through the session itself, to tell sharing from copying. The callbacks
 * given to the session and the process record just note that they were called, so the queued
 * database actions are not run.
 */
#include "Records/Records.h"

#include <gtest/gtest.h>

#include "Util/Database.h"
#include "Util/Md5.h"
#include "Util/TextLogFile.h"

namespace tarnwick {
namespace {

// One process record, one session and the records of a page request and a
// chat request of that session, wired as the server wires them.
struct SessionFixture {
  // Members are initialised in the order they are declared, and later ones use earlier ones:
  // global takes the console, clock and settings, the session reads the clock, and both records
  // need the session, the queues and global. Reordering them would use members before they exist.
  CapturingConsole console;
  ManualClock clock{makeUtcTimestamp(2012, 3, 4, 5, 6, 7)};
  MapSettings settings;
  std::vector<const RefType*> stateWriterCalls;
  int chatActions = 0;
  std::shared_ptr<LogQueue> textLogQueue = std::make_shared<LogQueue>();
  std::shared_ptr<LogQueue> discardQueue = std::make_shared<LogQueue>();
  std::shared_ptr<GlobalRefStuff> global = std::make_shared<GlobalRefStuff>(
      nullptr, nullptr, nullptr, nullptr, "key", [this](DbAction) { ++chatActions; },
      Services{console, clock, settings});
  std::shared_ptr<ServerSessionType> session = makeSession();
  RefType page = makeRef("s", session->pageLastRequestEnd, session->pageRequestChannel, textLogQueue);
  RefType chat = makeRef("w", session->chatLastRequestEnd, session->chatRequestChannel, discardQueue);

  std::shared_ptr<ServerSessionType> makeSession() {
    auto created = std::make_shared<Cell<Timestamp>>(clock.now());
    // The second callback keeps the address of the record it receives, so a test can tell the
    // caller's own record from a copy.
    auto data = std::make_shared<SessionDataType>(
        [](const RefType&, DbAction) {}, [this](const RefType& ref, DbAction) { stateWriterCalls.push_back(&ref); });
    // The two end-time cells start with the same time but are separate objects, so setting one
    // leaves the other alone.
    return std::make_shared<ServerSessionType>(ServerSessionType{
        std::make_shared<RequestChannel>(), std::make_shared<RequestChannel>(), created,
        std::make_shared<Cell<Timestamp>>(clock.now()), data});
  }

  RefType makeRef(std::string tag, std::shared_ptr<Cell<Timestamp>> lastEnd, std::shared_ptr<RequestChannel> channel,
                  std::shared_ptr<LogQueue> requestLog) {
    ConnectionType connection{"PHPSESSID=abc123", "ua", parse_uri_or_fail("http://127.0.0.1/"), std::move(lastEnd),
                              std::move(tag), std::move(channel)};
    // The processing part stays empty, so a record has no status function until a test sets one,
    // and the state flag starts as false.
    return RefType{LogRefStuff{std::move(requestLog), textLogQueue}, ProcessingRefStuff{},
                   OtherRefStuff{connection, session->serverSessionData}, false, global};
  }
};

TEST(Records, RequestsOfOneSessionShareTheSessionCells) {
  SessionFixture f;
  // Copying a record copies its shared pointers but not what they point to. The flag set on the
  // copy stays with the copy, while the state stored through it is seen from the chat record.
  RefType pageCopy = f.page;
  pageCopy.stateValid = true;

  f.session->serverSessionData->lastStoredSettings.set("stored");
  EXPECT_EQ(refSessionData(f.chat)->lastStoredSettings.get(), "stored");

  StateIdentity id{"Hero", 12, 3, "sid"};
  requireCharacterState(pageCopy).set(std::make_pair(id, LoadedState{}));
  EXPECT_EQ(refSessionData(f.chat)->characterState.get()->first, id);

  refSessionData(f.page)->luaInstanceCache.update([](LuaInstanceMap m) {
    m[{"scripts/chat.lua", ScriptKind::WHENEVER}] = nullptr;
    return m;
  });
  EXPECT_EQ(refSessionData(f.chat)->luaInstanceCache.get().count({"scripts/chat.lua", ScriptKind::WHENEVER}), 1u);

  ++refTimedActionDepth(f.page);
  refPageLoadingBlocked(f.chat) = true;
  EXPECT_EQ(refTimedActionDepth(f.chat).load(), 1);
  EXPECT_TRUE(f.global->pageLoadingBlocked.load());
}

TEST(Records, ChatAndPageRecordsUseTheirClassCellsAndQueues) {
  SessionFixture f;
  EXPECT_EQ(refConnection(f.chat).requestClassTag, "w");
  EXPECT_EQ(refConnection(f.chat).lastRequestEnd, f.session->chatLastRequestEnd);
  EXPECT_EQ(refConnection(f.chat).requestChannel, f.session->chatRequestChannel);
  EXPECT_EQ(refRequestLogChan(f.chat), f.discardQueue);
  EXPECT_EQ(refConnection(f.page).lastRequestEnd, f.session->pageLastRequestEnd);
  EXPECT_EQ(refRequestLogChan(f.page), f.textLogQueue);
  EXPECT_EQ(f.page.logStuff.httpLogChan, f.chat.logStuff.httpLogChan);

  // The connection's end-time cell is the session's, not a copy.
  const Timestamp later = makeUtcTimestamp(2012, 3, 4, 5, 6, 9);
  refConnection(f.chat).lastRequestEnd->set(later);
  EXPECT_EQ(f.session->chatLastRequestEnd->get(), later);
  EXPECT_NE(f.session->pageLastRequestEnd->get(), later);
}

TEST(Records, RequireCharacterStateNeedsThisRecordsFlag) {
  SessionFixture f;
  RefType loaded = f.page;
  loaded.stateValid = true;
  // The session now holds a loaded state, which the chat record shares. It is still refused,
  // because the decision rests on the record's own flag and not on whether a state is present.
  requireCharacterState(loaded).set(std::make_pair(StateIdentity{"Hero", 1, 1, "sid"}, LoadedState{}));
  EXPECT_TRUE(is_state_readable(loaded));
  EXPECT_FALSE(is_state_readable(f.chat));
  try {
    requireCharacterState(f.chat);
    FAIL() << "expected a failure";
  } catch (const TarnwickException& e) {
    EXPECT_EQ(e.kind(), TarnwickException::Kind::Internal);
    EXPECT_EQ(e.display(), "Internal error: Invalid state while trying to read");
  }
}

TEST(Records, SessionIdComesFromTheBrowserCookie) {
  SessionFixture f;
  // The id is the hash of the cookie's value alone, without the "PHPSESSID=" name.
  EXPECT_EQ(ref_session_id(f.page), md5_hex("abc123"));
  f.page.otherStuff.connection.browserCookie.reset();
  EXPECT_EQ(ref_session_id(f.page), std::nullopt);
}

TEST(Records, AccessorsReachTheirFunctions) {
  SessionFixture f;
  const RefType* statusCalledWith = nullptr;
  ApiStatusSlot slot;
  f.page.processingStuff.statusFunction = [&](const RefType& r) {
    statusCalledWith = &r;
    return slot;
  };
  // Failing the returned slot and then reading the local one shows that refStatus hands back a
  // reference to the very slot the function chose.
  refStatus(f.page).fail(std::make_exception_ptr(NotLoggedInException()));
  EXPECT_EQ(statusCalledWith, &f.page);
  EXPECT_THROW(slot.get(), TarnwickException);
  EXPECT_THROW(refStatus(f.chat), InternalConsistencyError);

  queueStateDbAction(f.chat, [](Database&) {});
  ASSERT_EQ(f.stateWriterCalls.size(), 1u);
  EXPECT_EQ(f.stateWriterCalls[0], &f.chat);
  queueChatLogAction(f.page, [](Database&) {});
  EXPECT_EQ(f.chatActions, 1);
}

}  // namespace
}  // namespace tarnwick
