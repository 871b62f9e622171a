// Sessions and the character's database files: the session key, one session
// per key, the database file names derived from the API status, and the
// writer thread of each file, over real SQLite files in a temp directory.
#include "TarnwickServer/Sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Brelm/HttpLowlevel/Workers.h"
#include "Logging/LoggingFixture.h"
#include "Util/BusyThreads.h"
#include "Util/Eventually.h"
#include "Util/Md5.h"
#include "Util/TempDir.h"
#include "Util/UtilTypes.h"
#include "fakes/FakeServer.h"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Rows = std::vector<DbRow>;

// Builds the smallest API status these tests need. The count of ascensions is a JSON number while
// the other values are strings, and the log file's name is built from that count plus one:
// ascensions 11 for Bob gives "Bob-12.ascension-log.sqlite3".
JsonValue apiStatus(const std::string& name, int ascensions) {
  return JsonValue::object(
      {{"status", JsonValue::object({{"name", JsonValue::string(name)},
                                     {"turnsplayed", JsonValue::string("1")},
                                     {"ascensions", JsonValue::numberFromText(std::to_string(ascensions))},
                                     {"daysthisrun", JsonValue::string("1")}})}});
}

// Members are initialised in the order they are declared, so tmp has to come before settings,
// which uses its path, and services has to come after the three objects it is built from.
// Reordering them would hand out objects that are not constructed yet.
class SessionsTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  CapturingConsole console;
  // The clock stands still until a test advances it, so times can be compared exactly. This start
  // time is also where the "20120506-140327" in the name of a damaged file comes from.
  ManualClock clock{makeUtcTimestamp(2012, 5, 6, 14, 3, 27)};
  // Nothing creates "base" up front; opening a database file makes the directories it needs below
  // it.
  MapSettings settings{{{"TARNWICK_DIRECTORY", tmp.path() + "base"}}};
  Services services{console, clock, settings};

  // Runs an action on a database file's writer and waits for its result.
  template <class Fn>
  auto onDb(DatabaseFiles& files, const std::string& name, Fn fn) {
    using Result = decltype(fn(std::declval<Database&>()));
    // Copies of a slot share one result: the action fills its own copy on the writer thread and
    // the test reads this one.
    Slot<Result> slot;
    files.write(name, [slot, fn](Database& db) mutable {
      typename Slot<Result>::Guard guard(slot);
      slot.fulfil([&] { return fn(db); });
    });
    // Blocks until the action has run. A file's actions run in the order they were queued, so
    // everything queued earlier for the same file is finished too when this returns.
    return slot.get();
  }

  // Sorted by name so that the expected rows have one fixed order. It goes through the file's own
  // writer thread and connection, so calling it also opens the file if that has not happened yet.
  Rows tables(DatabaseFiles& files, const std::string& name) {
    return onDb(files, name, [this](Database& db) {
      return query_db(console, db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;");
    });
  }

  // A record whose session has no API status yet.
  RefType recordOf(const ServerSessionType& session) {
    // The record shares the session's data instead of copying it, so a status that a test sets on
    // the session afterwards is seen through this record.
    RefType ref;
    ref.otherStuff.sessionData = session.serverSessionData;
    return ref;
  }
};

// The key pairs the MD5 of the PHPSESSID value with the server's address. Other cookies do not
// enter it, and a header with two PHPSESSID values gives no hash, just like a header with none.
TEST_F(SessionsTest, SessionKeyByCookieAndServer) {
  struct Case {
    std::optional<std::string> cookie;
    std::optional<std::string> proxy;
    SessionKey key;
  };
  const std::string base = "http://game.example/";
  const Case cases[] = {
      {"x=1; PHPSESSID=abc123", std::nullopt, {md5_hex("abc123"), base}},
      {std::nullopt, std::nullopt, {std::nullopt, base}},
      {"appserver=www1", std::nullopt, {std::nullopt, base}},
      {"PHPSESSID=a; PHPSESSID=b", std::nullopt, {std::nullopt, base}},
      // Through an outbound proxy the game server's address does not count.
      {"PHPSESSID=abc123", "127.0.0.1:3128", {md5_hex("abc123"), "proxy://127.0.0.1:3128/"}},
  };
  for (const Case& c : cases) {
    // The settings outlive one round of the loop, so the proxy is removed again for rows without
    // one; otherwise the result of a row would depend on its place in the table.
    if (c.proxy) settings.set("TARNWICK_USE_PROXY_SERVER", *c.proxy);
    else settings.unset("TARNWICK_USE_PROXY_SERVER");
    EXPECT_EQ(sessionKeyFor(settings, c.cookie, base), c.key) << c.cookie.value_or("no cookie");
  }
}

// Sessions are compared by the address of their shared data: equal pointers mean the very same
// session, not merely one with equal contents.
TEST_F(SessionsTest, OneSessionPerKey) {
  // The two null arguments stand where the database writers go. No database action is queued in
  // this test, so none is needed.
  SessionCache cache(services, nullptr, nullptr);
  const std::string base = "http://game.example/";
  const ServerSessionType first = cache.sessionFor("PHPSESSID=one", base);
  // The added appserver cookie changes the header but not the PHPSESSID value, so the key stays
  // the same.
  EXPECT_EQ(cache.sessionFor("PHPSESSID=one; appserver=www1", base).serverSessionData, first.serverSessionData);
  const ServerSessionType other = cache.sessionFor("PHPSESSID=two", base);
  EXPECT_NE(other.serverSessionData, first.serverSessionData);
  EXPECT_NE(other.pageRequestChannel, first.pageRequestChannel);
  // Pages and chat have separate channels within one session too, so a chat request does not queue
  // behind a slow page.
  EXPECT_NE(other.chatRequestChannel, other.pageRequestChannel);
  // Requests without cookie share one session per server.
  EXPECT_EQ(cache.sessionFor(std::nullopt, base).serverSessionData,
            cache.sessionFor("appserver=www1", base).serverSessionData);
  // The server's address is part of the key even when there is no cookie, so two servers do not
  // share the session for requests without one.
  EXPECT_NE(cache.sessionFor(std::nullopt, base).serverSessionData,
            cache.sessionFor(std::nullopt, "http://127.0.0.1:1/").serverSessionData);
}

// Timeline: all three sessions are asked for at hour 0, "one" again at 23:59, and "two" at 24:00.
// By then "two" and "three" have been idle for exactly the limit, which already counts as too
// long, while "one" has been idle for a minute.
TEST_F(SessionsTest, EndedAndDayLongIdleSessionsAreForgottenAndMadeAfresh) {
  SessionCache cache(services, nullptr, nullptr, SessionLimits{kWorkerIdleLimit, std::chrono::hours(24)});
  const std::string base = "http://game.example/";
  // The test holds on to each returned pointer. That keeps the old data allocated, so a session
  // made afresh cannot get the same address and the EXPECT_NE checks mean what they say.
  const auto dataOf = [&](const std::string& cookie) { return cache.sessionFor(cookie, base).serverSessionData; };
  const std::shared_ptr<SessionDataType> one = dataOf("PHPSESSID=one");
  const std::shared_ptr<SessionDataType> two = dataOf("PHPSESSID=two");
  const std::shared_ptr<SessionDataType> three = dataOf("PHPSESSID=three");
  // The null instance is enough here, since the test looks only at whether the map is emptied when
  // the session ends.
  three->luaInstanceCache.set(LuaInstanceMap{{{"scripts/x.lua", ScriptKind::PROCESS}, nullptr}});

  // A request a minute short of a day later keeps "one" for another day.
  clock.advance(std::chrono::hours(24) - std::chrono::minutes(1));
  EXPECT_EQ(dataOf("PHPSESSID=one"), one);
  clock.advance(std::chrono::minutes(1));
  // "two" and "three" have had no request for a day; "two" is asked again.
  const std::shared_ptr<SessionDataType> twoAgain = dataOf("PHPSESSID=two");
  EXPECT_NE(twoAgain, two);
  EXPECT_FALSE(twoAgain->ended.load());
  EXPECT_EQ(dataOf("PHPSESSID=one"), one);
  // The forgotten ones ended: no script state holds them any more.
  EXPECT_TRUE(two->ended.load());
  EXPECT_TRUE(three->ended.load());
  EXPECT_TRUE(three->luaInstanceCache.get().empty());

  // An ended session (its logout was forwarded) is made afresh at once;
  // whoever still holds the old one goes on using it.
  end_session(*one);
  // The clock has not moved since the last request for "one", so it is the ended flag and not idle
  // time that makes the cache replace it.
  const std::shared_ptr<SessionDataType> oneAgain = dataOf("PHPSESSID=one");
  EXPECT_NE(oneAgain, one);
  // The old data stays usable through the pointer held here, and what is written to it does not
  // show up in the new session.
  one->lastStoredSettings.set("still usable");
  EXPECT_EQ(one->lastStoredSettings.get(), "still usable");
  EXPECT_FALSE(oneAgain->lastStoredSettings.get());
}

// A process cycling cookies cannot grow the cache without bound: past
// 1,000 sessions the one idle longest is forgotten as after a day, and
// one in use stays.
TEST_F(SessionsTest, PastAThousandSessionsTheLongestIdleIsForgotten) {
  SessionCache cache(services, nullptr, nullptr);
  const std::string base = "http://game.example/";
  const auto dataOf = [&](const std::string& cookie) {
    // One second passes before each request, so no two sessions have the same time of last use and
    // which one is idle longest is never a tie. The whole test covers about 1,000 seconds, far
    // less than a day.
    clock.advance(std::chrono::seconds(1));
    return cache.sessionFor("PHPSESSID=" + cookie, base).serverSessionData;
  };
  const std::shared_ptr<SessionDataType> first = dataOf("first");
  const std::shared_ptr<SessionDataType> player = dataOf("player");
  const std::shared_ptr<SessionDataType> third = dataOf("third");
  // Kept so that the end of the test can ask whether a given session was ended or is still the one
  // in the cache.
  std::vector<std::shared_ptr<SessionDataType>> cycled;
  // Three sessions plus 997 make exactly 1,000, which is the limit but not past it.
  for (int n = 0; n < 997; ++n) cycled.push_back(dataOf("cycled" + std::to_string(n)));
  // A thousand: all kept, "first" the longest idle. The player goes on.
  EXPECT_FALSE(first->ended.load());
  // This request moves "player" from second longest idle to most recently used, which leaves
  // "third" next in line after "first".
  EXPECT_EQ(dataOf("player"), player);

  // Session 1,001 pushes out "first", and one more pushes out "third". "player" was made before
  // "third" but survives, so the choice goes by last use and not by age.
  dataOf("cycled997");
  EXPECT_TRUE(first->ended.load());
  EXPECT_FALSE(third->ended.load());
  dataOf("cycled998");
  EXPECT_TRUE(third->ended.load());
  EXPECT_EQ(dataOf("player"), player);
  EXPECT_FALSE(player->ended.load());
  // A forgotten cookie is made afresh, and the longest idle then goes.
  EXPECT_NE(dataOf("first"), first);
  // Making "first" again brought the count past the limit once more, and "cycled0" was by then the
  // longest idle. Exactly one goes each time: "cycled1", next in line, is still the session made
  // in the loop.
  EXPECT_TRUE(cycled[0]->ended.load());
  EXPECT_EQ(dataOf("cycled1"), cycled[1]);
}

TEST_F(SessionsTest, NewSessionStartsEmptyWithOneClockReading) {
  const ServerSessionType session = makeServerSession(nullptr, nullptr, console, clock);
  EXPECT_EQ(session.pageLastRequestEnd->get(), clock.now());
  EXPECT_EQ(session.chatLastRequestEnd->get(), clock.now());
  // The two times are equal but kept in separate variables, so the end of a page request does not
  // count as the end of a chat request.
  EXPECT_NE(session.pageLastRequestEnd, session.chatLastRequestEnd);
  const SessionDataType& data = *session.serverSessionData;
  EXPECT_FALSE(data.apiStatusVar.get().isFilled());
  EXPECT_FALSE(data.lastApiStatus.get());
  EXPECT_FALSE(data.lastApiResult.get());
  EXPECT_FALSE(data.characterState.get());
  EXPECT_TRUE(data.luaInstanceCache.get().empty());
  EXPECT_FALSE(data.lastStoredSettings.get());
  // The workers run what is queued on them.
  Slot<bool> ran;
  session.chatRequestChannel->push([ran]() mutable { ran.set(true); });
  // get() waits for the worker, so this would hang rather than fail if the channel did not run its
  // queue.
  EXPECT_TRUE(ran.get());
  // This session was made without a cache, so the test closes both of its channels itself.
  session.pageRequestChannel->close();
  session.chatRequestChannel->close();
}

TEST_F(SessionsTest, SessionWritersNameTheCharactersFiles) {
  std::vector<std::string> names;
  // Notes the name it is given and drops the action, so no database file is opened and the lambdas
  // queued below do not run.
  const DbFileWriter recordName = [&names](const std::string& name, DbAction) { names.push_back(name); };
  const ServerSessionType session = makeServerSession(recordName, recordName, console, clock);
  const RefType ref = recordOf(session);
  // Without an API status nothing is queued.
  EXPECT_THROW(queueLogDbAction(ref, [](Database&) {}), InternalConsistencyError);
  EXPECT_THROW(queueStateDbAction(ref, [](Database&) {}), InternalConsistencyError);
  EXPECT_THAT(names, IsEmpty());

  session.serverSessionData->lastApiStatus.set(apiStatus("Bob", 11));
  queueLogDbAction(ref, [](Database&) {});
  queueStateDbAction(ref, [](Database&) {});
  // The name follows the latest status: a new ascension, another character.
  session.serverSessionData->lastApiStatus.set(apiStatus("Bob", 12));
  queueLogDbAction(ref, [](Database&) {});
  session.serverSessionData->lastApiStatus.set(apiStatus("Ann", 12));
  queueStateDbAction(ref, [](Database&) {});
  // The log file is named by character and ascension, the state file by character alone. Bob's
  // move from 11 to 12 ascensions therefore changes his log from "Bob-12" to "Bob-13", while a
  // state file changes only with the character.
  EXPECT_THAT(names, ElementsAre("Bob-12.ascension-log.sqlite3", "character-Bob.state.sqlite3",
                                 "Bob-13.ascension-log.sqlite3", "character-Ann.state.sqlite3"));
  session.pageRequestChannel->close();
  session.chatRequestChannel->close();
}

TEST_F(SessionsTest, CharacterNamesThatAreNoFileNameAreRefused) {
  int calls = 0;
  const DbFileWriter count = [&calls](const std::string&, DbAction) { ++calls; };
  const ServerSessionType session = makeServerSession(count, count, console, clock);
  const RefType ref = recordOf(session);
  // The last name is given with its length because a plain literal would end at the NUL byte and
  // leave "x", which is an acceptable name.
  const std::string names[] = {"../evil", "a/b", ".", "..", std::string("x\0y", 3)};
  for (const std::string& name : names) {
    session.serverSessionData->lastApiStatus.set(apiStatus(name, 1));
    try {
      queueStateDbAction(ref, [](Database&) {});
      // ADD_FAILURE does not leave the test, so the remaining names are still tried after one was
      // wrongly accepted.
      ADD_FAILURE() << "accepted " << name;
    } catch (const TarnwickException& e) {
      EXPECT_THAT(e.display(), ::testing::StartsWith("Internal error: Character name unfit for a file name: "));
    }
    EXPECT_THROW(queueLogDbAction(ref, [](Database&) {}), TarnwickException) << name;
  }
  // The name is checked before the writer is called, so a refused name cannot reach the file
  // system through it.
  EXPECT_EQ(calls, 0);
  session.pageRequestChannel->close();
  session.chatRequestChannel->close();
}

TEST_F(SessionsTest, PageLoadFileOpensOnceWithItsTable) {
  DatabaseFiles files(DatabaseFiles::Kind::PageLoad, services, std::make_shared<StorageStatus>());
  // SQLite makes the table sqlite_sequence by itself as soon as a table with an AUTOINCREMENT key
  // is created, hence two names for a schema with one table of its own.
  EXPECT_EQ(tables(files, "Bob-12.ascension-log.sqlite3"), (Rows{{"pageloads"}, {"sqlite_sequence"}}));
  EXPECT_EQ(tables(files, "Bob-12.ascension-log.sqlite3"), (Rows{{"pageloads"}, {"sqlite_sequence"}}));
  // Two uses but a single "opening" line: the second call found the file already open.
  EXPECT_THAT(console.lines(), ElementsAre("opening log db: Bob-12.ascension-log.sqlite3"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "base/logs/raw/Bob-12.ascension-log.sqlite3"));
}

// A damaged page-load log loses no row of the ascension: it is set aside
// and the rows go to a new one.
TEST_F(SessionsTest, ADamagedPageLoadFileIsSetAsideAndANewOneTakesTheRows) {
  const std::string path = tmp.path() + "base/logs/raw/Bob-12.ascension-log.sqlite3";
  std::filesystem::create_directories(tmp.path() + "base/logs/raw");
  // The stream is a temporary, so it is closed at the end of this statement and the bytes are in
  // the file before DatabaseFiles looks at it. They do not begin with the header of an SQLite
  // database.
  std::ofstream(path, std::ios::binary) << std::string(2048, '\x5a');
  DatabaseFiles files(DatabaseFiles::Kind::PageLoad, services, std::make_shared<StorageStatus>());
  EXPECT_EQ(tables(files, "Bob-12.ascension-log.sqlite3"), (Rows{{"pageloads"}, {"sqlite_sequence"}}));
  // ASSERT stops the test here if a line is missing, since the next checks index into the list.
  ASSERT_EQ(console.lines().size(), 2u);
  EXPECT_EQ(console.lines()[0], "opening log db: Bob-12.ascension-log.sqlite3");
  // The text inside the parentheses is left open, so the test does not depend on how the reason is
  // worded.
  EXPECT_THAT(console.lines()[1], ::testing::StartsWith("ERROR: the database " + path + " is damaged ("));
  // The file set aside carries the clock's time in its name and still holds the same 2,048 bytes.
  EXPECT_EQ(testing::readFile(path + ".damaged-20120506-140327"), std::string(2048, '\x5a'));
}

TEST_F(SessionsTest, StateFileOpensWithoutTables) {
  DatabaseFiles files(DatabaseFiles::Kind::State, services, std::make_shared<StorageStatus>());
  // Unlike a page-load file, a state file gets no schema on opening; its tables are left to the
  // actions that use it.
  EXPECT_THAT(tables(files, "character-Bob.state.sqlite3"), IsEmpty());
  EXPECT_THAT(console.lines(), ElementsAre("opening state db: character-Bob.state.sqlite3"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "base/state/character-Bob.state.sqlite3"));
}

TEST_F(SessionsTest, FailingActionIsReportedAndTheNextOneRuns) {
  struct Case {
    DatabaseFiles::Kind kind;
    std::string warning;
  };
  for (const Case& c : {Case{DatabaseFiles::Kind::PageLoad, "WARNING: tws:dblogchan exception: "},
                        Case{DatabaseFiles::Kind::State, "WARNING: tws:dbstatechan exception: "}}) {
    // Both rounds share the fixture's console, so the first round's lines must go before the
    // second is checked.
    console.clear();
    DatabaseFiles files(c.kind, services, std::make_shared<StorageStatus>());
    // Both rounds use the name "f.sqlite3", yet the table does not exist twice: page-load files
    // lie below logs/raw and state files below state.
    files.write("f.sqlite3", [this](Database& db) { exec_db(console, db, "CREATE TABLE t(x TEXT);"); });
    files.write("f.sqlite3", [](Database&) { throw InternalError("broken action"); });
    // This third action shows that the thread outlived the exception and that the connection still
    // has the table. Waiting for it also means the warning from the second action has been printed
    // before the console is read.
    EXPECT_EQ(onDb(files, "f.sqlite3",
                   [this](Database& db) {
                     exec_db(console, db, "INSERT INTO t(x) VALUES(?);", {"after"});
                     return query_db(console, db, "SELECT x FROM t;");
                   }),
              (Rows{{"after"}}));
    EXPECT_THAT(console.lines(), ::testing::Contains(c.warning + "Internal error: broken action"));
  }
}

TEST_F(SessionsTest, FileThatCannotOpenIsTriedAgainLater) {
  // The base directory is a plain file, so nothing can be made below it.
  std::ofstream(tmp.path() + "blocked") << "x";
  // Changed after services was built and still effective, because the directory is looked up when
  // a file is opened.
  settings.set("TARNWICK_DIRECTORY", tmp.path() + "blocked");
  DatabaseFiles files(DatabaseFiles::Kind::PageLoad, services, std::make_shared<StorageStatus>());
  bool ran = false;
  // The file is opened during the call to write, so the caller gets the exception directly and the
  // action is not queued.
  EXPECT_ANY_THROW(files.write("Bob-1.ascension-log.sqlite3", [&ran](Database&) { ran = true; }));
  settings.set("TARNWICK_DIRECTORY", tmp.path() + "base");
  // The failed attempt leaves nothing behind that blocks the name: the next write opens the file
  // under the new directory, with its two tables.
  EXPECT_EQ(tables(files, "Bob-1.ascension-log.sqlite3").size(), 2u);
  // tables() has waited for this file's writer, so an action left over from the failed call would
  // have run by now.
  EXPECT_FALSE(ran);
  // The line is printed before the attempt, so the one that failed shows up as well.
  EXPECT_THAT(console.lines(), ElementsAre("opening log db: Bob-1.ascension-log.sqlite3",
                                           "opening log db: Bob-1.ascension-log.sqlite3"));
}

// The writer handed to sessions must not own the files: a queued action
// that holds a session (and so the writer) could otherwise end up stopping
// its own writer thread.
TEST_F(SessionsTest, WriterDoesNotKeepTheFilesOpen) {
  auto files = std::make_shared<DatabaseFiles>(DatabaseFiles::Kind::State, services, std::make_shared<StorageStatus>());
  const DbFileWriter writer = databaseFileWriter(files);
  Slot<bool> ran;
  writer("character-Bob.state.sqlite3", [ran](Database&) mutable { ran.set(true); });
  files.reset();  // runs what is queued and stops the writer thread
  // Asks isFilled() instead of waiting with get(): once reset() has returned, the queued action
  // must already have run.
  EXPECT_TRUE(ran.isFilled());
  try {
    // With the files gone the writer refuses by throwing, so the caller learns that its action
    // will not run.
    writer("character-Bob.state.sqlite3", [](Database&) {});
    ADD_FAILURE() << "queued on closed files";
  } catch (const TarnwickException& e) {
    EXPECT_EQ(e.display(), "Internal error: the database files are closed: character-Bob.state.sqlite3");
  }
}

TEST(SessionsConcurrency, SessionForFromManyThreadsMakesOneSessionPerKey) {
  CapturingConsole console;
  ManualClock clock{makeUtcTimestamp(2012, 5, 6, 14, 3, 27)};
  MapSettings settings;
  const Services services{console, clock, settings};
  SessionCache cache(services, nullptr, nullptr);
  constexpr int kThreads = 8;
  // Sized before the threads start, so the vector does not reallocate under them. Thread t writes
  // just the elements 2t and 2t+1, thread 3 for instance 6 and 7, so no lock is needed.
  std::vector<std::shared_ptr<SessionDataType>> got(kThreads * 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      got[2 * t] = cache.sessionFor("PHPSESSID=one", "http://game.example/").serverSessionData;
      got[2 * t + 1] = cache.sessionFor("PHPSESSID=two", "http://game.example/").serverSessionData;
    });
  }
  // The results may be read only after every thread has been joined.
  for (auto& thread : threads) thread.join();
  for (int t = 1; t < kThreads; ++t) {
    EXPECT_EQ(got[2 * t], got[0]);
    EXPECT_EQ(got[2 * t + 1], got[1]);
  }
  EXPECT_NE(got[0], got[1]);
}

TEST(SessionsConcurrency, WorkerThreadsOfManySessionsEndWhenIdleAndStartAgain) {
  testing::FakeServer fake;
  CapturingConsole console;
  ManualClock clock{makeUtcTimestamp(2012, 5, 6, 14, 3, 27)};
  MapSettings settings;
  const Services services{console, clock, settings};
  // No idle time: a worker ends as soon as its queue is empty.
  SessionCache cache(services, nullptr, nullptr, SessionLimits{std::chrono::milliseconds(0)});
  const std::string base = fake.baseUrl() + "/";
  const auto echo = [&] { return makeFormRequest("UA", std::nullopt, parse_uri_or_fail(base + "__echo"), std::nullopt); };
  // The count once one session has served a request and gone idle (any
  // thread the runtime starts with the first threads is then there too).
  EXPECT_EQ(queueExchange(*cache.sessionFor("PHPSESSID=first", base).pageRequestChannel, echo(), console, settings)
                .get()
                .code,
            200);
  long before = 0;
  EXPECT_TRUE(testing::eventually([&] {
    // Read anew on each try, so the value kept is the one from the try that found the worker
    // stopped.
    before = testing::busyThreads();
    return !cache.sessionFor("PHPSESSID=first", base).pageRequestChannel->workerRunning();
  }));
  constexpr int kCookies = 100;
  std::vector<Slot<Answer>> replies;
  for (int i = 0; i < kCookies; ++i) {
    // Each session brings a page worker and a chat worker, so 100 cookies put 200 requests on 200
    // channels.
    const ServerSessionType session = cache.sessionFor("PHPSESSID=s" + std::to_string(i), base);
    replies.push_back(queueExchange(*session.pageRequestChannel, echo(), console, settings));
    replies.push_back(queueExchange(*session.chatRequestChannel, echo(), console, settings));
  }
  for (const Slot<Answer>& reply : replies) EXPECT_EQ(reply.get().code, 200);
  // A worker ends a moment after its reply has arrived, so the count is polled. It may also fall
  // below the earlier one, since threads counted then can have ended too.
  EXPECT_TRUE(testing::eventually([&] { return testing::busyThreads() <= before; }))
      << testing::busyThreads() << " busy threads, " << before << " before";
  // The session's next request starts its worker again.
  const ServerSessionType again = cache.sessionFor("PHPSESSID=s7", base);
  EXPECT_EQ(queueExchange(*again.pageRequestChannel, echo(), console, settings).get().code, 200);
}

TEST(SessionsConcurrency, WritersFromManyThreadsOpenEachFileOnce) {
  testing::TempDir tmp;
  CapturingConsole console;
  MapSettings settings{{{"TARNWICK_DIRECTORY", tmp.path()}}};
  ManualClock clock{makeUtcTimestamp(2012, 5, 6, 14, 3, 27)};
  DatabaseFiles files(DatabaseFiles::Kind::State, Services{console, clock, settings},
                      std::make_shared<StorageStatus>());
  constexpr int kThreads = 8;
  constexpr int kActions = 20;
  // Atomic because the two files have a writer thread each, and both count at the same time.
  std::atomic<int> ran{0};
  std::vector<Slot<bool>> done(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Eight threads share two files by t % 2, four on each, so several of them ask for the same
    // unopened file at once.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kActions; ++i) files.write("character-" + std::to_string(t % 2) + ".state.sqlite3",
                                                     [&ran](Database&) { ran.fetch_add(1); });
      // Queued last by its thread, so when this slot is filled the 20 counting actions of that
      // thread have already run. Waiting for all eight slots makes the total of 160 final.
      files.write("character-" + std::to_string(t % 2) + ".state.sqlite3",
                  [slot = done[t]](Database&) mutable { slot.set(true); });
    });
  }
  for (auto& thread : threads) thread.join();
  for (const Slot<bool>& slot : done) EXPECT_TRUE(slot.get());
  EXPECT_EQ(ran.load(), kThreads * kActions);
  std::vector<std::string> lines = console.lines();
  // Which file is opened first depends on how the threads are scheduled, so the lines are sorted
  // before they are compared.
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(lines, ElementsAre("opening state db: character-0.state.sqlite3",
                                 "opening state db: character-1.state.sqlite3"));
}

}  // namespace
}  // namespace tarnwick
