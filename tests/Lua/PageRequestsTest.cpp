// Page requests and links from scripts, and the version texts.
#include <gmock/gmock.h>

#include "Lua/Links.h"
#include "Lua/PageRequests.h"
#include "Lua/ScriptHostFixture.h"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using testing::ScriptHostTest;

// Flattens either outcome into one line of text, so accepted and refused requests can share one
// expected column. An accepted request gives its address, plus " form " and the printed list when
// it carries form parameters. A TarnwickException gives its message, and an exception of another
// type escapes and fails the test.
std::string checked(const std::string& method, const std::string& url, const std::optional<Params>& params) {
  try {
    const PageRequest request = check_page_request(method, url, params);
    return request.url + (request.formParams ? " form " + printValue(*request.formParams) : "");
  } catch (const TarnwickException& e) {
    return e.what();
  }
}

// GET moves the parameters into the query, while POST leaves the address alone and carries them as
// a form. A missing list differs from an empty one: GET gives "/x.php" for the first and "/x.php?"
// for the second, and POST refuses the first but accepts the second.
TEST(CheckPageRequest, Cases) {
  const Params a{{"a", "1"}};
  struct Case {
    std::string method, url;
    std::optional<Params> params;
    std::string expected;
  };
  // An address that already has a query is refused, even when that query is a bare "?". A host or
  // fragment is accepted and dropped. The message quotes an address that cannot be parsed and
  // shows one that parsed without quotes. The method is matched by case, so "get" is unknown.
  const Case cases[] = {
      {"GET", "/main.php", std::nullopt, "/main.php"},
      {"GET", "/main.php?x=1", std::nullopt, "Lua error: submit page error: unknown url /main.php?x=1"},
      {"GET", "/main.php?", std::nullopt, "Lua error: submit page error: unknown url /main.php?"},
      {"GET", "main.php", std::nullopt, "Lua error: submit page error: unknown url main.php"},
      {"GET", "http://[x", std::nullopt, "Lua error: submit page error: unknown url \"http://[x\""},
      {"GET", "https://h.example/x.php#f", std::nullopt, "/x.php"},
      {"GET", "/x.php", Params{}, "/x.php?"},
      {"GET", "/x.php", Params{{"a[]", "x y"}, {"b", "&"}}, "/x.php?a%5B%5D=x+y&b=%26"},
      // A "#" in a value must not end the query and cut the rest off.
      {"GET", "/x.php", Params{{"a", "b#c"}, {"d#", "e"}}, "/x.php?a=b%23c&d%23=e"},
      {"get", "/x.php", std::nullopt,
       "Lua error: submit page error: unknown method \"get\", should be GET or POST"},
      {"POST", "/x.php", std::nullopt, "Lua error: submit page error: parameters Nothing not recognized."},
      {"POST", "/x.php", Params{}, "/x.php form []"},
      {"POST", "http://h/x.php", a, "/x.php form [(\"a\",\"1\")]"},
  };
  for (const Case& c : cases) {
    // Several rows share a method and address and differ just in their parameters; for those the
    // expected text in the failure tells which row it was.
    SCOPED_TRACE(c.method + " " + c.url);
    EXPECT_EQ(checked(c.method, c.url, c.params), c.expected);
  }
}

TEST(SanitizeVersionText, Cases) {
  struct Case {
    std::string body, expected;
  };
  // The accepted rows hold digits and dots with at most one closing newline, which is kept in the
  // result. 100 characters pass and 101 do not. The last row gives its length, 4, so that the NUL
  // byte is part of the body; without it the string would end at "1.2".
  const Case cases[] = {
      {"1.2.3", "1.2.3"},
      {"1.2.3\n", "1.2.3\n"},
      {std::string(100, '9'), std::string(100, '9')},
      {std::string(101, '9'), "?"},
      {"", "?"},
      {"\n", "?"},
      {"3.9 beta", "?"},
      {"1.2.3\n\n", "?"},
      {"<html>\n1.2.3\n</html>", "?"},
      {"1.2.3\r\n", "?"},
      {std::string("1.2\0", 4), "?"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_version_text(c.body), c.expected) << printValue(c.body);
}

// Each call runs under pcall inside its own function, so one that raises adds its message to the
// list and the later ones still run. The results come back as one page, a line for each call, in
// the order written.
TEST_F(ScriptHostTest, MakeHref) {
  writeScript("scripts/printer.lua",
              "return function(r) local out = {} "
              "for _, call in ipairs({"
              "  function() return raw_make_href('/x.php') end,"
              "  function() return raw_make_href('/x.php', {{key = 'a', value = '1'}}) end,"
              "  function() return raw_make_href('/x.php', {}) end,"
              "  function() return raw_make_href('/x.php', nil) end,"
              "  function() return raw_make_href('x.php') end,"
              "  function() return raw_make_href('/x.php?a=1') end,"
              "  function() return raw_make_href('http://h.example/x.php#top') end,"
              "  function() return raw_make_href('http://h.example/x.php#top', {{key = 'b[]', value = 'x y'}}) end,"
              "  function() return raw_make_href('http://[h') end,"
              "  function() return raw_make_href({}) end,"
              "  function() return raw_make_href('/x.php', 'p') end,"
              "}) do local ok, v = pcall(call) out[#out + 1] = v end return table.concat(out, '\\n') end");
  const Uri u = parse_uri_or_fail("/x");
  // The wrapper's prefix names the function as the script calls it, raw_make_href, while the inner
  // message says make_href.
  const std::string n = "Native exception in raw_make_href: Lua error: ";
  EXPECT_THAT(testing::splitLines(text(run_printer_script(ref(true), u, u, "", {}))),
              ElementsAre("/x.php", "/x.php?a=1", "/x.php?", "/x.php", n + "make_href error: unknown url x.php",
                          n + "make_href error: unknown url /x.php?a=1", "http://h.example/x.php#top",
                          "/x.php?b%5B%5D=x+y", n + "make_href error: unknown url \"http://[h\"",
                          n + "Wrong paramater 1", n + "ERROR: param 2 not a table parameter (TSTRING)"));
}

// Lets a test hand Lua code to the script as the page text, so one automate.lua serves many
// expressions. The results go through table.concat, which takes strings and numbers only; a
// boolean has to be wrapped in tostring first.
class PageRequestTest : public ScriptHostTest {
 protected:
  PageRequestTest() {
    writeScript("scripts/automate.lua",
                "return function(r) return table.concat({loadstring(r.text)()}, '|') end");
  }
  // Runs the Lua expression list in automate.lua; its results joined by "|".
  std::string eval(const std::string& expressions, bool readable = true) {
    const Uri u = parse_uri_or_fail("/x");
    // The added "return " turns the expression list into a chunk whose values the script can
    // collect. If the script fails, the caller gets a text starting with "failure: " instead of
    // the results.
    return text(run_automate_script(ref(readable), u, u, "return " + expressions, {}));
  }
};

TEST_F(PageRequestTest, SubmitLoadsThroughThePageFunction) {
  // This body holds a NUL and a byte above 127, so the comparisons below also show that a loaded
  // page reaches the script uncut.
  const std::string page = loadAnswer.body;
  EXPECT_EQ(eval("raw_submit_page('GET', '/main.php')"), page + "|/final.php?z=9");
  EXPECT_EQ(eval("raw_submit_page('POST', '/x.php', {{key = 'a', value = 'b c'}})"), page + "|/final.php?z=9");
  EXPECT_EQ(eval("raw_submit_page('GET', '/x.php', {{key = 'k', value = '1'}, {key = 'k', value = '2'}})"),
            page + "|/final.php?z=9");
  const auto all = loads.get();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].uri.toString(), "/main.php");
  EXPECT_FALSE(all[0].formParams);
  EXPECT_EQ(all[1].uri.toString(), "/x.php");
  EXPECT_EQ(all[1].formParams, (Params{{"a", "b c"}}));
  // A key given twice stays twice in the query, in the order of the list.
  EXPECT_EQ(all[2].uri.toString(), "/x.php?k=1&k=2");
  // raw_submit_page is logged after both lines of the page function it called, so each submission
  // leaves three lines in this order.
  EXPECT_THAT(luaLogLabels(),
              ElementsAre("> submit_page_func", "< submit_page_func /final.php?z=9", "raw_submit_page",
                          "> submit_page_func", "< submit_page_func /final.php?z=9", "raw_submit_page",
                          "> submit_page_func", "< submit_page_func /final.php?z=9", "raw_submit_page"));
}

// submit_page reads its page at once and says so; the async submission
// may read late.
TEST_F(PageRequestTest, OnlyTheAsyncSubmissionUsesThePageFunctionForLateReaders) {
  RefType r = ref(true);
  std::vector<std::string> used;
  auto standIn = [&](std::string which) {
    // The label is captured by value because the parameter is gone once standIn returns; the list
    // is captured by reference and must outlive the run.
    return [&used, which, this](const RefType&, const Uri&, const std::optional<Params>&) {
      used.push_back(which);
      Slot<PageOutcome> outcome;
      // The outcome is filled before it is returned, so neither kind of submission has to wait.
      outcome.set(PageOutcome{true, loadAnswer});
      return outcome;
    };
  };
  r.processingStuff.processPageFunction = standIn("late");
  r.processingStuff.processPageAtOnceFunction = standIn("at once");
  const Uri u = parse_uri_or_fail("/x");
  // The trailing () calls the callback at once. Lua evaluates the two calls from left to right,
  // which fixes the order of the labels checked below.
  run_automate_script(r, u, u, "return raw_submit_page('GET', '/a.php'), raw_async_submit_page('GET', '/b.php')()",
                      {});
  EXPECT_EQ(used, (std::vector<std::string>{"at once", "late"}));
}

TEST_F(PageRequestTest, ArgumentErrors) {
  const std::string n = "Native exception in raw_submit_page: Lua error: ";
  // select(2, ...) skips pcall's false and leaves the message.
  EXPECT_EQ(eval("select(2, pcall(raw_submit_page, 'GET'))"), n + "Not enough parameters to submit_page");
  EXPECT_EQ(eval("select(2, pcall(raw_async_submit_page, 'GET'))"),
            "Native exception in raw_async_submit_page: Lua error: Not enough parameters to async_submit_page");
  EXPECT_EQ(eval("select(2, pcall(raw_submit_page, 'GET', {}))"), n + "Wrong paramater 2");
  EXPECT_EQ(eval("select(2, pcall(raw_submit_page, 'GET', '/x.php?a=1'))"),
            n + "submit page error: unknown url /x.php?a=1");
  // Every refusal above came before the page function was asked for anything.
  EXPECT_TRUE(loads.get().empty());
}

TEST_F(PageRequestTest, AsyncCallbackGivesTheSameOutcomeEveryTime) {
  holdLoads = true;
  std::promise<std::string> result;
  // The script needs its own thread: with loads held, cb() waits until this test sets the outcome.
  std::thread script([&] { result.set_value(eval("(function() local cb = raw_async_submit_page('GET', '/a.php') "
                                                  "local p1, u1 = cb() local p2, u2 = cb('ignored') "
                                                  "return tostring(p1 == p2 and u1 == u2), u1 end)()")); });
  std::optional<testing::PageLoad> load = pendingLoads.popFor(std::chrono::seconds(30));
  ASSERT_TRUE(load);
  EXPECT_EQ(load->uri.toString(), "/a.php");
  // The outcome's flag is false, yet the callback returns the page and address like those of a
  // successful load and raises nothing.
  load->outcome.set(PageOutcome{false, PageResult{"error page", parse_uri_or_fail("/error"), {}}});
  script.join();
  EXPECT_EQ(result.get_future().get(), "true|/error");
  // The "requested" line is written when the load starts. Each call of the callback then logs a
  // result line of its own, hence two for one load.
  EXPECT_THAT(luaLogLabels(),
              ElementsAre("> async_submit_page_func", "< async_submit_page_func requested", "raw_async_submit_page",
                          "< async_submit_page_func result /error", "< async_submit_page_func result /error"));
}

TEST_F(PageRequestTest, BlockedLoadingAnswersWithTheBlockedPage) {
  const std::string blocked =
      "<html><body><tt style=\"color: darkorange\">Page loading blocked.</tt><br><br><a "
      "href=\"/custom-clear-lua-script-cache?pwd=abc123\" style=\"color: green\">Reset</a></body></html>"
      "|/tarnwick-page-loading-blocked";
  // The load was started before the blocking, so its callback still delivers the real page.
  EXPECT_EQ(eval("(function() local cb = raw_async_submit_page('GET', '/a.php') block_lua_scripting() "
                 "return cb() end)()"),
            loadAnswer.body + "|/final.php?z=9");
  EXPECT_TRUE(global().pageLoadingBlocked.load());
  // One argument is too few for raw_submit_page, but no argument error appears: the blocked answer
  // comes before the arguments are checked.
  EXPECT_EQ(eval("raw_submit_page('GET')"), blocked);
  EXPECT_EQ(eval("(function() local cb = raw_async_submit_page() return cb() end)()"), blocked);
  // A callback made while blocked keeps answering so after the reset.
  writeScript("scripts/automate.lua",
              "return function(r) if r.text == 'make' then held = raw_async_submit_page() return 'made' end "
              "return table.concat({held()}, '|') end");
  // The rewritten automate.lua is read only when a new state is set up, so the cached one has to
  // go first.
  clear_lua_instance_cache(*session);
  const Uri u = parse_uri_or_fail("/x");
  // The callback is kept in the Lua global "held". The record is readable, so the next run gets
  // the same cached state and finds it there.
  EXPECT_EQ(text(run_automate_script(ref(true), u, u, "make", {})), "made");
  global().pageLoadingBlocked = false;
  EXPECT_EQ(text(run_automate_script(ref(true), u, u, "call", {})), blocked);
  // The one load is the request made before the blocking; the blocked calls started none.
  EXPECT_EQ(loads.get().size(), 1u);
}

}  // namespace
}  // namespace tarnwick
