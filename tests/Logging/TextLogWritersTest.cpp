#include "Logging/TextLogWriters.h"

#include <gmock/gmock.h>

#include <map>

#include "Logging/LoggingFixture.h"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TextLogWritersTest : public testing::LoggingTest {
 protected:
  RefType page = makeRef("s");
};

TEST_F(TextLogWritersTest, TimedActionLinesMatchTheFormatExactly) {
  global().timedActionDepth = 1;  // another action is running
  const int result = log_timed_action(page, "fetchpage: /main.php", [&] {
    clock.set(makeUtcTimestamp(2012, 5, 6, 14, 3, 27, 500000));
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(global().timedActionDepth.load(), 1);
  EXPECT_THAT(logLines("timing-log.txt"),
              ElementsAre("  [2012-05-06 14:03:27.123456 UTC      :>] fetchpage: /main.php",
                          "  [2012-05-06 14:03:27.5 UTC           :<] fetchpage: /main.php (  376.5ms)"));
}

TEST_F(TextLogWritersTest, NestedTimedActionsShowTheirDepthAndCloseInnerFirst) {
  clock.set(makeUtcTimestamp(2012, 5, 6, 14, 3, 27));
  log_timed_action(page, "outer", [&] {
    log_timed_action(page, "inner", [&] {
      EXPECT_EQ(global().timedActionDepth.load(), 2);
      clock.advance(std::chrono::microseconds(1000000000));  // 1000000 ms
    });
    clock.advance(std::chrono::microseconds(100));
  });
  EXPECT_THAT(logLines("timing-log.txt"),
              ElementsAre("  [2012-05-06 14:03:27 UTC             >] outer",
                          "  [2012-05-06 14:03:27 UTC             :>] inner",
                          "  [2012-05-06 14:20:07 UTC             :<] inner (1000000.0ms)",
                          "  [2012-05-06 14:20:07.0001 UTC        <] outer (1000000.1ms)"));
}

TEST_F(TextLogWritersTest, FailingInnerActionWritesNoExitLineAndRestoresTheCounter) {
  EXPECT_THROW(log_timed_action(page, "outer",
                                [&] {
                                  log_timed_action(page, "inner", [&]() -> int { throw InternalError("boom"); });
                                }),
               TarnwickException);
  EXPECT_EQ(global().timedActionDepth.load(), 0);
  EXPECT_THAT(console.lines(),
              ElementsAre("log:inner exception: Internal error: boom", "log:outer exception: Internal error: boom"));
  EXPECT_THAT(logLines("timing-log.txt"),
              ElementsAre("  [2012-05-06 14:03:27.123456 UTC      >] outer",
                          "  [2012-05-06 14:03:27.123456 UTC      :>] inner"));
}

TEST_F(TextLogWritersTest, DiscardedTimedActionStillCountsForOtherThreads) {
  const RefType chat = makeRef("w");
  log_timed_action(chat, "chat", [&] { log_timed_action(page, "page", [] {}); });
  EXPECT_THAT(logLines("timing-log.txt"),
              ElementsAre("  [2012-05-06 14:03:27.123456 UTC      :>] page",
                          "  [2012-05-06 14:03:27.123456 UTC      :<] page (    0.0ms)"));
}

TEST_F(TextLogWritersTest, LuaTimingLineAfterTheActionAndNoneOnFailure) {
  log_lua_timing(page, "lua:process-page.lua", [&] { clock.advance(std::chrono::microseconds(12345)); });
  EXPECT_THROW(log_lua_timing(page, "lua:failing", []() -> int { throw LuaError("bad"); }), TarnwickException);
  clock.set(makeUtcTimestamp(2012, 1, 1, 0, 0, 0));
  const std::string text = log_lua_timing(page, "lua:late", [&] {
    clock.advance(std::chrono::microseconds(1234567890));
    return std::string("done");
  });
  EXPECT_EQ(text, "done");
  EXPECT_THAT(console.lines(), IsEmpty());
  EXPECT_THAT(logLines("lua-log.txt"), ElementsAre("[    12.3ms] lua:process-page.lua", "[1234567.9ms] lua:late"));
}

TEST_F(TextLogWritersTest, RequestTimingLinesCarryTheClassTagAndSkipTheDiscardQueue) {
  const Timestamp start = makeUtcTimestamp(2012, 5, 6, 14, 3, 25);
  log_request_timing(page, "/main.php", start, start + std::chrono::microseconds(1234560));
  log_request_timing(makeRef("w"), "/newchatmessages.php", start, start + std::chrono::microseconds(500));
  log_request_timing(page, "/back.php", start, start - std::chrono::microseconds(2500));  // clock set back
  EXPECT_THAT(logLines("http-log.txt"),
              ElementsAre("[2012-05-06 14:03:27.123456 UTC     ] s [  1234.6ms] /main.php",
                          "[2012-05-06 14:03:27.123456 UTC     ] w [     0.5ms] /newchatmessages.php",
                          "[2012-05-06 14:03:27.123456 UTC     ] s [    -2.5ms] /back.php"));
}

TEST_F(TextLogWritersTest, LabelledValuesAndShownPairsUseThePrintedForm) {
  const Uri uri = parse_uri_or_fail("/main.php?x=1");
  log_labelled_value(page, "request", uri);
  log_labelled_value(page, "text", std::string("q\"b\\\n\x01\x7f\xe9" "1"));
  log_labelled_value(page, "number", -17);
  log_labelled_value(page, "nothing", std::optional<std::string>());
  log_labelled_value(page, "map", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}});
  log_shown_pair(page, "proxy:/main.php", std::optional<Params>());
  log_shown_pair(page, uri, std::optional<Params>(Params{{"a", "1"}, {"b", ""}}));
  log_shown_pair(makeRef("w"), std::string("dropped"), 1);
  EXPECT_THAT(logLines("timing-log.txt"),
              ElementsAre("request: /main.php?x=1", "text: \"q\\\"b\\\\\\n\\SOH\\DEL\\233\\&1\"", "number: -17",
                          "nothing: Nothing", "map: fromList [(\"a\",\"1\"),(\"b\",\"2\")]"));
  EXPECT_THAT(logLines("files-downloaded.txt"),
              ElementsAre("\"proxy:/main.php\"  Nothing", "/main.php?x=1  Just [(\"a\",\"1\"),(\"b\",\"\")]"));
}

// What the writers of one page make, in all four logs, byte for byte as
// the fixture holds them: timed actions nested, failing and inside a
// discarded one, Lua and request timings, shown pairs and labelled values,
// secrets masked, clock readings with and without microseconds.
TEST_F(TextLogWritersTest, APagesLinesInAllFourLogsMatchTheFixtureByteForByte) {
  using std::chrono::microseconds;
  const RefType chat = makeRef("w");
  for (int n = 0; n < 3; ++n) {
    if (n == 2) clock.set(makeUtcTimestamp(2012, 5, 6, 15, 0, 0));
    const Uri uri = parse_uri_or_fail("/main.php?n=" + std::to_string(n) + "&password=hunter2");
    log_shown_pair(page, "proxy:" + uri.toString(), std::optional<Params>(Params{{"password", "x"}, {"a", "\xe9"}}));
    log_labelled_value(page, "request", uri);
    log_timed_action(page, "creating response for: " + printValue(uri), [&] {
      log_timed_action(page, std::string_view("make ref for: /main.php"), [&] { clock.advance(microseconds(17)); });
      log_timed_action(page, "run lua code: scripts/intercept.lua", [&] {
        log_lua_timing(page, "lua:get_state", [&] { clock.advance(microseconds(3)); });
        log_request_timing(page, "/main.php?password=x", clock.now() - microseconds(400), clock.now());
        log_request_timing(chat, "/newchatmessages.php", clock.now(), clock.now() + microseconds(50));
        clock.advance(microseconds(n == 1 ? 1000000000 : 250));
      });
      EXPECT_THROW(log_timed_action(page, "failing", []() -> int { throw InternalError("no"); }), TarnwickException);
      log_timed_action(chat, "dropped", [&] { log_timed_action(page, "inside a discarded action", [] {}); });
      log_shown_pair(page, uri, std::optional<Params>());
    });
  }
  for (const char* name : {"files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"}) {
    SCOPED_TRACE(name);
    logLines(name);  // drains
    EXPECT_EQ(testing::readFile(dirs.infoLog(name)),
              testing::readFile(std::string(TARNWICK_SOURCE_DIR) + "/tests/Logging/fixtures/page-lines/" + name));
  }
}

// Parameter values as the text logs show them: secrets masked, long values
// cut to 256 bytes and a note of their length.
TEST(LoggedParams, LongValuesAreCutAndSecretsMasked) {
  const std::string nul("\0", 1);
  const auto cut = [](const std::string& value, size_t length) {
    return value.substr(0, 256) + "...[cut, " + std::to_string(length) + " bytes]";
  };
  const std::string big(1 << 20, 'b');
  const std::string bytes = nul + std::string(300, '\xe9');
  struct Case {
    NameValuePairs params;
    std::string path;
    NameValuePairs shown;
  };
  const Case cases[] = {
      {{{"a", ""}, {"b", std::string(256, 'x')}}, "/x.php", {{"a", ""}, {"b", std::string(256, 'x')}}},
      {{{"b", std::string(257, 'x')}}, "/x.php", {{"b", cut(std::string(257, 'x'), 257)}}},
      {{{"file", big}, {"c", "1"}}, "/upload.php", {{"file", cut(big, big.size())}, {"c", "1"}}},
      {{{"n", bytes}}, "", {{"n", cut(bytes, 301)}}},
      {{{"newpassword", std::string(1000, 'p')}}, "", {{"newpassword", std::string(kSecretMask)}}},
      {{{"loginname", "me"}, {"password", ""}, {"challenge", "c1"}, {"response", "d1"}},
       "/login.php",
       {{"loginname", "me"},
        {"password", std::string(kSecretMask)},
        {"challenge", "c1"},
        {"response", std::string(kSecretMask)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printValue(c.params).substr(0, 80));
    EXPECT_EQ(loggedParams(c.params, c.path), c.shown);
    EXPECT_EQ(loggedParams(std::optional(c.params), c.path), std::optional(c.shown));
  }
  EXPECT_EQ(loggedParams(std::optional<NameValuePairs>(), "/login.php"), std::nullopt);
}

TEST_F(TextLogWritersTest, PasswordsNeverReachTheTextLogsOrConsole) {
  const Uri login = parse_uri_or_fail("/login.php?name=me&password=hunter2");
  const std::optional<Params> form = Params{{"loginname", "me"}, {"password", "hunter2"}};
  log_shown_pair(page, login, form);
  log_shown_pair(page, std::string("proxy:/login.php?password=hunter2"), form);
  log_shown_pair(page, "proxy:/login.php?password=hunter2", std::string_view("/l?password=hunter2"));
  log_labelled_value(page, "request", login);
  log_request_timing(page, "/login.php?password=hunter2 " + shownValue(*form), clock.now(), clock.now());
  // A password in a URI's user part, as a URI and inside texts.
  const Uri withUser = parse_uri_or_fail("http://me:hunter2@127.0.0.1/main.php");
  log_shown_pair(page, withUser, "proxy:http://me:hunter2@127.0.0.1/main.php");
  log_labelled_value(page, "request", std::make_pair(withUser, withUser));
  log_timed_action(page, "run getpage for: http://me:hunter2@127.0.0.1/main.php", [] {});
  log_lua_timing(page, "lua:http://me:hunter2@127.0.0.1/", [] {});
  log_request_timing(page, "http://me:hunter2@127.0.0.1/main.php", clock.now(), clock.now());
  EXPECT_THROW(log_timed_action(page, "fetchpage: /login.php?password=hunter2",
                                []() -> int { throw NetworkError("down"); }),
               TarnwickException);
  for (const char* name : {"files-downloaded.txt", "timing-log.txt", "http-log.txt", "lua-log.txt"}) {
    for (const std::string& line : logLines(name)) {
      EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
      EXPECT_NE(line.find(kSecretMask), std::string::npos) << line;
    }
  }
  ASSERT_EQ(console.lines().size(), 1u);
  EXPECT_EQ(console.lines()[0], "log:fetchpage: /login.php?password=******** exception: Network error: down");
}

}  // namespace
}  // namespace tarnwick
