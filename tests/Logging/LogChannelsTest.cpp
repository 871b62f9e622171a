#include "Logging/LogChannels.h"

#include <gmock/gmock.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "Logging/LoggingFixture.h"
#include "Util/Database.h"
#include "Util/TextLogFile.h"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAreArray;
using Rows = std::vector<DbRow>;

const char* const kInfoLogs[] = {"files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"};

class LogChannelsTest : public testing::LoggingTest {
 protected:
  // Runs an action on the chat-log writer and waits for its result.
  template <class Fn>
  auto onChatDb(Fn fn) {
    Slot<decltype(fn(std::declval<Database&>()))> slot;
    global().chatLogWriter([slot, fn](Database& db) mutable { slot.fulfil([&] { return fn(db); }); });
    return slot.get();
  }
  Rows chatRows(const std::string& sql) {
    return onChatDb([this, sql](Database& db) { return query_db(console, db, sql); });
  }
};

TEST_F(LogChannelsTest, StartOpensTheFourLogsAndTheChatDatabaseWithItsTables) {
  for (const char* name : kInfoLogs) EXPECT_TRUE(std::filesystem::exists(dirs.infoLog(name))) << name;
  EXPECT_EQ(chatRows("SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' "
                     "ORDER BY rowid;"),
            (Rows{{"public"}, {"private"}, {"other"}, {"unrecognized"}, {"oldchat"}}));
  EXPECT_EQ(global().timedActionDepth.load(), 0);
  EXPECT_FALSE(global().pageLoadingBlocked.load());
  EXPECT_FALSE(global().shutdownSignal.load());
  EXPECT_THAT(console.lines(), IsEmpty());
}

TEST_F(LogChannelsTest, ShutdownKeyIs32HexDigitsAndNeverLogged) {
  EXPECT_THAT(global().shutdownSecretKey, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(make_shutdown_key(), make_shutdown_key());
  for (const char* name : kInfoLogs) EXPECT_THAT(logLines(name), IsEmpty()) << name;
}

TEST_F(LogChannelsTest, RestartKeepsEarlierLinesAndChatRows) {
  const RefType page = makeRef();
  write_log_line(page, &GlobalRefStuff::timingLogFile, "first run");
  onChatDb([this](Database& db) {
    exec_db(console, db, "INSERT INTO oldchat(text) VALUES(?);", {"kept"});
    return 0;
  });
  ASSERT_TRUE(channels->drain(std::chrono::seconds(10)));
  const std::string firstKey = global().shutdownSecretKey;
  channels.reset();

  channels = startLogChannels(services, dirs.workDir);
  write_log_line(makeRef(), &GlobalRefStuff::timingLogFile, "second run");
  EXPECT_THAT(logLines("timing-log.txt"), ElementsAre("first run", "second run"));
  EXPECT_EQ(chatRows("SELECT idx, text FROM oldchat;"), (Rows{{"1", "kept"}}));
  EXPECT_NE(global().shutdownSecretKey, firstKey);
}

TEST(LogChannelsStart, MissingInfoDirectoryFailsBeforeAnythingElseIsOpened) {
  testing::TempDir tmp;
  CapturingConsole console;
  ManualClock clock{makeUtcTimestamp(2012, 5, 6, 14, 3, 27)};
  MapSettings settings{{{"TARNWICK_DIRECTORY", tmp.path() + "base/"}}};
  try {
    startLogChannels(Services{console, clock, settings}, tmp.path());
    FAIL() << "expected a failure";
  } catch (const std::system_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("logs/info/files-downloaded.txt"));
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "logs"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "base"));
}

TEST_F(LogChannelsTest, FailingTextLogActionIsReportedAndTheNextLineWritten) {
  const RefType page = makeRef();
  write_log_line(page, &GlobalRefStuff::luaLogFile, "before");
  queueLogAction(page, [] { throw InternalError("disk full"); });
  write_log_line(page, &GlobalRefStuff::luaLogFile, "after");
  EXPECT_THAT(logLines("lua-log.txt"), ElementsAre("before", "after"));
  EXPECT_THAT(console.lines(), ElementsAre("writelog error: Internal error: disk full"));
}

// Sets the file size limit of the process while it lives; a write past it
// fails (EFBIG) instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : oldHandler_(std::signal(SIGXFSZ, SIG_IGN)) {
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_), 0);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  void (*oldHandler_)(int);
  rlimit old_{};
};

// The lines of one burst go to their file with one write; when that write
// fails part of the way (here: past the file size limit), the line it
// failed in and each later line that fails are lost, the lines that could
// be written are kept, as when each line is written alone, and the console
// tells the failure once and how many lines were lost when the file can be
// written again.
TEST_F(LogChannelsTest, AWriteFailingInABurstLosesOnlyTheLinesThatFailAndTheWriterGoesOn) {
  const RefType page = makeRef();
  const std::string path = dirs.infoLog("lua-log.txt");
  Slot<bool> release;
  queueLogAction(page, [release] { release.get(); });  // holds the writer: the lines below form one burst
  for (const char* line : {"first", "second", "third", "fourth"}) write_log_line(page, &GlobalRefStuff::luaLogFile, line);
  bool drained = false;
  {
    const FileSizeLimit limit(10);  // "first\n" fits, "second\n" does not
    release.set(true);
    drained = channels->drain(std::chrono::seconds(10));
  }
  ASSERT_TRUE(drained);
  write_log_line(page, &GlobalRefStuff::luaLogFile, "after");
  ASSERT_TRUE(channels->drain(std::chrono::seconds(10)));
  const std::string written = testing::readFile(path);
  EXPECT_TRUE(written.starts_with("first\n")) << written;
  EXPECT_TRUE(written.ends_with("after\n")) << written;
  EXPECT_EQ(written.find("third"), std::string::npos);
  EXPECT_EQ(written.find("fourth"), std::string::npos);
  EXPECT_THAT(console.lines(), ElementsAre("writelog error: cannot write to " + path +
                                               ": File too large; the lines are lost until it can be written "
                                               "again (1 lost so far)",
                                           "INFO: writing " + path + " again; 3 lines were lost"));
}

// A text log that cannot be written loses its lines, but the console is
// told as for a database: one line per file at the first lost line and then
// at most once a minute while writing fails, and one when it can be written
// again, with the count of the lines lost.
TEST_F(LogChannelsTest, ALogThatCannotBeWrittenIsToldOnceAMinutePerFileWithTheLinesLost) {
  const RefType page = makeRef();
  const std::string lua = dirs.infoLog("lua-log.txt");
  const std::string http = dirs.infoLog("http-log.txt");
  write_log_line(page, &GlobalRefStuff::luaLogFile, "start");
  write_log_line(page, &GlobalRefStuff::httpLogFile, "start");
  ASSERT_TRUE(channels->drain(std::chrono::seconds(10)));
  const auto failing = [](const std::string& path, int lost) {
    return "writelog error: cannot write to " + path +
           ": File too large; the lines are lost until it can be written again (" + std::to_string(lost) +
           " lost so far)";
  };
  const auto resumed = [](const std::string& path, int lost) {
    return "INFO: writing " + path + " again; " + std::to_string(lost) + " lines were lost";
  };
  struct Step {
    const char* what;
    std::chrono::seconds later;  // the clock moves on by this before the step
    bool full;
    int luaLines;
    int httpLines;
    std::vector<std::string> told;
  };
  const Step steps[] = {
      {"full", std::chrono::seconds(0), true, 50, 50, {failing(lua, 1), failing(http, 1)}},
      {"still full half a minute on", std::chrono::seconds(30), true, 50, 50, {}},
      {"still full a minute after the first line", std::chrono::seconds(30), true, 1, 1,
       {failing(lua, 101), failing(http, 101)}},
      {"room again", std::chrono::seconds(1), false, 1, 1, {resumed(lua, 101), resumed(http, 101)}},
      {"full again a second later", std::chrono::seconds(1), true, 2, 0, {failing(lua, 1)}},
      {"room again for one file", std::chrono::seconds(0), false, 1, 0, {resumed(lua, 2)}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    console.clear();
    clock.advance(step.later);
    {
      const std::optional<FileSizeLimit> limit =
          step.full ? std::optional<FileSizeLimit>(std::in_place, 1) : std::nullopt;
      for (int n = 0; n < step.luaLines; ++n) write_log_line(page, &GlobalRefStuff::luaLogFile, step.what);
      for (int n = 0; n < step.httpLines; ++n) write_log_line(page, &GlobalRefStuff::httpLogFile, step.what);
      ASSERT_TRUE(channels->drain(std::chrono::seconds(10)));
    }
    EXPECT_THAT(console.lines(), UnorderedElementsAreArray(step.told));
  }
  EXPECT_EQ(testing::readFile(lua), "start\nroom again\nroom again for one file\n");
  EXPECT_EQ(testing::readFile(http), "start\nroom again\n");
}

// Fills a slot when the last copy of the action holding it is destroyed.
struct DestroyedSignal {
  Slot<bool> slot;
  ~DestroyedSignal() { slot.set(true); }
};

TEST_F(LogChannelsTest, DiscardQueueDropsActionsUnrun) {
  bool ran = false;
  Slot<bool> dropped;
  channels->discardQueue()->push([&ran] { ran = true; });
  {
    auto signal = std::make_shared<DestroyedSignal>(DestroyedSignal{dropped});
    channels->discardQueue()->push([signal] { signal->slot.set(false); });
  }
  EXPECT_TRUE(dropped.get());  // destroyed without being run
  EXPECT_FALSE(ran);
  write_log_line(makeRef("w"), &GlobalRefStuff::timingLogFile, "dropped line");
  EXPECT_THAT(logLines("timing-log.txt"), IsEmpty());
}

TEST_F(LogChannelsTest, FailingChatActionIsReportedAndTheWriterGoesOn) {
  global().chatLogWriter([](Database&) { throw InternalError("locked"); });
  EXPECT_EQ(chatRows("SELECT count(*) FROM oldchat;"), (Rows{{"0"}}));
  EXPECT_THAT(console.lines(), ElementsAre("WARNING: tws:chatlogchan exception: Internal error: locked"));
}

TEST_F(LogChannelsTest, DrainRunsEverythingQueuedSoFar) {
  const RefType page = makeRef();
  for (int i = 0; i < 200; ++i) {
    write_log_line(page, &GlobalRefStuff::httpLogFile, "line " + std::to_string(i));
    global().chatLogWriter([this, i](Database& db) {
      exec_db(console, db, "INSERT INTO oldchat(text) VALUES(?);", {std::to_string(i)});
    });
  }
  EXPECT_TRUE(channels->drain(std::chrono::seconds(10)));
  // Read behind the writers' backs: everything must be there already.
  EXPECT_EQ(testing::splitLines(testing::readFile(dirs.infoLog("http-log.txt"))).size(), 200u);
  Database reader(dirs.chatDb());
  EXPECT_EQ(query_db(console, reader, "SELECT count(*) FROM oldchat;"), (Rows{{"200"}}));
}

TEST_F(LogChannelsTest, DrainGivesUpAfterItsTimeBound) {
  Slot<bool> release;
  queueLogAction(makeRef(), [release] { release.get(); });
  EXPECT_FALSE(channels->drain(std::chrono::milliseconds(1)));
  release.set(true);
  EXPECT_TRUE(channels->drain(std::chrono::seconds(10)));
}

TEST_F(LogChannelsTest, RecordsOutlivingTheChannelsAreHarmless) {
  const RefType page = makeRef();
  channels.reset();
  write_log_line(page, &GlobalRefStuff::timingLogFile, "late");
  page.globalStuff->chatLogWriter([](Database&) { FAIL() << "ran after the channels stopped"; });
  channels = startLogChannels(services, dirs.workDir);  // the fixture's teardown needs channels
}

}  // namespace
}  // namespace tarnwick
