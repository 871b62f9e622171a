// The page functions of a request record and the record itself: makeRef's
// status and state loading, processPage's outcome and page-load logging,
// the fetch without scripts, and the bounded waits on the game client.
#include <gmock/gmock.h>

#include "HardcodedGameStuff/MessageBoxes.h"
#include "proxy/PageProcessing.h"
#include "proxy/RequestRecord.h"
#include "proxy/RoadFixture.h"

namespace tarnwick {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RoadTest;

// A prefix counts only at position 0 of a line, since rfind with start 0 looks no further. An
// empty prefix would count every line.
long linesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// ---- makeRef ----

TEST_F(RoadTest, MakeRefLoadsTheStatusOnceAndTheStateEveryTime) {
  RefType base = baseRef();
  // The base gets a page function that throws, so the test fails if makeRefWith hands on the
  // base's function instead of setting its own.
  base.processingStuff.processPageFunction = [](const RefType&, const Uri&,
                                                const std::optional<Params>&) -> Slot<PageOutcome> {
    throw std::logic_error("the base record's page function was used");
  };
  // Both records come from the same parts and the same base. The second call finds the status that
  // the first one loaded but loads the state again, hence one loadApiStatus and two loadState
  // below.
  const RefType first = makeRefWith(parts, base);
  const RefType second = makeRefWith(parts, base);
  EXPECT_TRUE(first.stateValid);
  EXPECT_TRUE(second.stateValid);
  EXPECT_FALSE(base.stateValid);
  EXPECT_EQ(calls.lines(), (std::vector<std::string>{"loadApiStatus", "loadState", "loadState"}));
  EXPECT_EQ(game.statusLoads(), 1);
  // The record's page function is processPage, whatever the base held.
  EXPECT_TRUE(refProcessPage(second)(second, parse_uri_or_fail("/main.php"), std::nullopt).get().success);
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(RoadTest, MakeRefFailuresOnlyMakeTheStateUnreadable) {
  struct Case {
    std::string name;
    bool statusLoads;
    bool stateLoads;
    std::vector<std::string> consoleLines;
  };
  // The status case prints two lines although its loadState would not throw: loading the state
  // needs the status, so the same "Not logged in" comes up again under loadstate. In the last case
  // both flags are true and the failure is the thrown int.
  const std::vector<Case> cases = {
      {"status", false, true, {"statusfunc exception: Not logged in", "loadstate exception: Not logged in"}},
      {"state", true, false, {"loadstate exception: Error loading state"}},
      {"state throws no exception type of ours", true, true, {"loadstate exception: unknown exception"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    console.clear();
    game.setStatus(c.statusLoads ? std::optional<std::string>(testing::kStatusJson) : std::nullopt);
    // Each case changes a copy, so the replaced loadState does not stay in the fixture's parts.
    // The lambda refers to c and foreign and may be called only within this turn of the loop.
    auto local = std::make_shared<RoadParts>(*parts);
    const bool foreign = c.name.find("no exception type") != std::string::npos;
    local->state.loadState = [&](const RefType&) {
      // An int is not derived from std::exception and carries no text, so the console can only say
      // "unknown exception".
      if (foreign) throw 42;
      if (!c.stateLoads) throw StateException();
    };
    // Each case asks with a cookie of its own, such as PHPSESSID=state, and not with one whose
    // status an earlier case has loaded.
    const RefType ref = makeRefWith(local, baseRef("PHPSESSID=" + c.name));
    EXPECT_FALSE(ref.stateValid);
    EXPECT_EQ(console.lines(), c.consoleLines);
  }
}

// ---- processPage ----

class ProcessPageTest : public RoadTest {
 protected:
  // The requested address has x=1 and the page comes back from one with y=2, so the checks can
  // tell which of the two a value was taken from.
  const Uri requestUri = parse_uri_or_fail("/main.php?x=1");
  const Params form = {{"password", "hunter2"}, {"a", "b"}};

  void SetUp() override {
    // The length 13 is given because the page holds a zero byte: 6 characters, \xe9, \0, "!" and
    // the 4 of the closing tag. Without it the string would end after 7 bytes.
    game.setPage("/main.php", PageResult{std::string("<p>caf\xe9\0!</p>", 13),
                                         parse_uri_or_fail("http://127.0.0.1:9/main.php?y=2"),
                                         {{"Set-Cookie", "x=1"}}});
  }

  // The calls made while building the record are cleared, so a test's list of calls begins with
  // the page request itself.
  RefType readableRef() {
    RefType ref = makeRefWith(parts, baseRef());
    EXPECT_TRUE(ref.stateValid);
    calls.clear();
    return ref;
  }
};

TEST_F(ProcessPageTest, OutcomeIsTheProcessedPageAndReadsTheSameTwice) {
  parts->scripts.process = [this](const RefType&, const Uri&, const Uri& finalUri, const std::string& page,
                                  const Params& params) -> ScriptResult<std::string> {
    calls.add("process " + finalUri.toString() + " " + printValue(params));
    return "processed " + page;
  };
  const RefType ref = readableRef();
  const Slot<PageOutcome> slot = refProcessPage(ref)(ref, requestUri, form);
  // Reading the slot again must give the same outcome without a second run of the script; the
  // calls below hold one process line for both reads.
  for (int read = 0; read < 2; ++read) {
    const PageOutcome& outcome = slot.get();
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(outcome.page.body, "processed " + std::string("<p>caf\xe9\0!</p>", 13));
    EXPECT_EQ(outcome.page.uri.toString(), "http://127.0.0.1:9/main.php?y=2");
    EXPECT_EQ(outcome.page.headers, (HeaderList{{"Set-Cookie", "x=1"}}));
  }
  // The fetch gets the password as typed. The script's parameters are joined in order: x from the
  // requested address, y from the final one, then the form.
  EXPECT_EQ(calls.lines(),
            (std::vector<std::string>{"fetch /main.php?x=1 [(\"password\",\"hunter2\"),(\"a\",\"b\")] reload",
                                      "process http://127.0.0.1:9/main.php?y=2 "
                                      "[(\"x\",\"1\"),(\"y\",\"2\"),(\"password\",\"hunter2\"),(\"a\",\"b\")]"}));
  // Seven letters of password become eight stars here, so the log does not show the length either.
  EXPECT_THAT(logLines("files-downloaded.txt"),
              ElementsAre("/main.php?x=1  Just [(\"password\",\"********\"),(\"a\",\"b\")]"));
  const std::vector<std::string> timing = logLines("timing-log.txt");
  EXPECT_EQ(linesStartingWith(timing, "  ["), 4);
  EXPECT_THAT(timing, Contains(HasSubstr(">] fetchpage: /main.php?x=1")));
  EXPECT_THAT(timing, Contains(HasSubstr(">] processing: /main.php?x=1")));

  // The page load is one row of the page-load database: the raw page, the
  // parameters masked, the statuses before and after the page.
  const std::string status = writeJson(readJson(testing::kStatusJson));
  // Both status columns hold the same text because the fake game gives the same status before and
  // after the page. The expected text went through readJson and writeJson, so it is compared as
  // written out, not as kStatusJson is laid out.
  EXPECT_EQ(pageLoadRows("statusbefore, statusafter, requestedurl, parameters, retrievedurl, pagetext"),
            (std::vector<DbRow>{{status, status, "/main.php?x=1", R"([("password","********"),("a","b")])",
                                 "http://127.0.0.1:9/main.php?y=2", std::string("<p>caf\xe9\0!</p>", 13)}}));
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(ProcessPageTest, FailuresBecomeErrorPagesAndTheCallerNeverSeesThem) {
  const std::string raw("<p>caf\xe9\0!</p>", 13);
  const std::string processingPage = "{ Tarnwick page processing. }";
  struct Case {
    std::string name;
    // Changes the parts or the record after the record is made and before its page function is
    // built again.
    std::function<void(RoadParts&, RefType&)> arrange;
    std::string body;
    std::string uri;
    HeaderList headers;
    std::vector<std::string> consoleLines;
    // Only the failure that the script returns leaves a row; the cases that end at /error leave
    // none.
    size_t rows;
  };
  const std::vector<Case> cases = {
      {"fetch fails",
       [](RoadParts& p, RefType&) {
         // Both slots are failed, because an unfilled one would keep its reader waiting until the
         // network time limit.
         p.game.rawRetrieve = [](const RefType&, const Uri&, const std::optional<Params>&, bool) {
           RawRetrieveResult r;
           r.page.fail(std::make_exception_ptr(NetworkError("down")));
           r.statusSlot.fail(std::make_exception_ptr(NetworkError("down")));
           return r;
         };
       },
       addErrorMessageToPage("process-page.lua exception: Network error: down", processingPage),
       "/error",
       {},
       {"log:fetchpage: /main.php?x=1 exception: Network error: down",
        "Exception while processing page[/main.php?x=1]: Network error: down"},
       0},
      {"script fails",
       [](RoadParts& p, RefType&) {
         // The failure is returned, not thrown, so the fetched page survives: the message is added
         // to the raw page, which keeps its address and headers and still gets its row.
         p.scripts.process = [](const RefType&, const Uri&, const Uri&, const std::string&, const Params&) {
           return ScriptResult<std::string>(ScriptFailure{"bad", "traceback"});
         };
       },
       addErrorMessageToPage("process-page.lua error: bad\ntraceback", raw),
       "http://127.0.0.1:9/main.php?y=2",
       {{"Set-Cookie", "x=1"}},
       {"Error processing page[/main.php?x=1]: bad\ntraceback"},
       1},
      {"script host raises",
       [](RoadParts& p, RefType&) {
         // Here an exception leaves the script call, and the fetched page is given up for the
         // /error page although the fetch succeeded. The log:processing line shows that it was
         // raised inside the timed step.
         p.scripts.process = [](const RefType&, const Uri&, const Uri&, const std::string&,
                                const Params&) -> ScriptResult<std::string> { throw LuaError("no such script"); };
       },
       addErrorMessageToPage("process-page.lua exception: Lua error: no such script", processingPage),
       "/error",
       {},
       {"log:processing: /main.php?x=1 exception: Lua error: no such script",
        "Exception while processing page[/main.php?x=1]: Lua error: no such script"},
       0},
      {"processing cannot start",
       [](RoadParts& p, RefType&) {
         // The fork throws before any processing begins, so the console has no log:processing
         // line, just the final report.
         p.fork = [](Console&, std::string, std::function<void()>) { throw InternalError("no threads left"); };
       },
       addErrorMessageToPage("process-page.lua exception: Internal error: no threads left", processingPage),
       "/error",
       {},
       {"Exception while processing page[/main.php?x=1]: Internal error: no threads left"},
       0},
      {"processing never runs",
       [](RoadParts& p, RefType&) { p.fork = [](Console&, std::string, std::function<void()>) {}; },
       addErrorMessageToPage("process-page.lua exception: the page was never processed", processingPage),
       "/error",
       {},
       {},
       0},
      {"readable state without a loaded state",
       [](RoadParts&, RefType& ref) { refSessionData(ref)->characterState.set(std::nullopt); },
       addErrorMessageToPage(
           "process-page.lua exception: the request's state is readable but the session holds no state",
           processingPage),
       "/error",
       {},
       {"Exception while processing page[/main.php?x=1]: the request's state is readable but the session holds no "
        "state"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh parts for each case, so nothing an earlier case arranged is left over.
    parts = standInParts();
    // The record is made before arrange runs, since readableRef expects a state that loads. The
    // page function is then built from the changed parts.
    RefType ref = readableRef();
    c.arrange(*parts, ref);
    ref.processingStuff = pageProcessingStuff(parts);
    console.clear();
    // get() comes back even where the fork drops the action unrun: the outcome then says that the
    // page was never processed, instead of leaving the caller waiting.
    const PageOutcome outcome = refProcessPage(ref)(ref, requestUri, form).get();
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.page.body, c.body);
    EXPECT_EQ(outcome.page.uri.toString(), c.uri);
    EXPECT_EQ(outcome.page.headers, c.headers);
    // Forked work can still print and write rows after the outcome is there, so it must end before
    // the console and the table are compared.
    forks.joinAll();
    EXPECT_EQ(console.lines(), c.consoleLines);
    EXPECT_EQ(pageLoadRows("idx").size(), c.rows);
    // The table is emptied so that the next case counts its rows from zero.
    pageLoads.call([&](Database& db) { exec_db(console, db, "DELETE FROM pageloads;"); });
  }
}

TEST_F(ProcessPageTest, TheRowsStateBeforeIsTheStateAsItWasWhateverTheScriptChanges) {
  // process-page.lua changes the held sets in memory; the row's state
  // before still shows them as they were when the page was asked for.
  parts->scripts.process = [](const RefType& ref, const Uri&, const Uri&, const std::string& page,
                              const Params&) -> ScriptResult<std::string> {
    // Each set is changed in its own way: an entry written to day, one to character, and ascension
    // emptied.
    requireCharacterState(ref).update([](CharacterState held) {
      held->second.day["d"] = "changed";
      held->second.character.insert_or_assign("c", "new");
      held->second.ascension.clear();
      return held;
    });
    return page;
  };
  const RefType ref = readableRef();
  // Gives ascension an entry before the page is asked for, so that the script's clear() has
  // something to remove.
  requireCharacterState(ref).update([](CharacterState held) {
    held->second.ascension.insert_or_assign("a", "1");
    return held;
  });
  // A copy from before the page. If it shared its sets with the held state, the script's "d" would
  // turn up in asked.day below.
  const LoadedState asked = requireCharacterState(ref).get()->second;
  const std::string before = printed_state_snapshot(asked);
  EXPECT_TRUE(refProcessPage(ref)(ref, requestUri, form).get().success);
  forks.joinAll();
  const LoadedState now = requireCharacterState(ref).get()->second;
  EXPECT_EQ(now.day.at("d"), "changed");
  EXPECT_FALSE(asked.day.contains("d"));
  EXPECT_EQ(pageLoadRows("statebefore, stateafter"),
            (std::vector<DbRow>{{before, printed_state_snapshot(now)}}));
  // Guards the row check above: were the two texts equal, a row with the state after in both
  // columns would pass too.
  EXPECT_NE(before, printed_state_snapshot(now));
}

TEST_F(ProcessPageTest, WithoutReadableStateThePageStillComesButIsNotLogged) {
  game.setStatus(std::nullopt);
  const RefType ref = makeRefWith(parts, baseRef());
  ASSERT_FALSE(ref.stateValid);
  // Drops what makeRefWith printed, so the list below holds just the lines of the page itself.
  console.clear();
  const PageOutcome outcome = refProcessPage(ref)(ref, requestUri, std::nullopt).get();
  EXPECT_TRUE(outcome.success);
  forks.joinAll();
  // The status before the page failed to load: once from the wait, once
  // from the logging.
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"statusfunc exception: Not logged in",
                                                       "processpage logging error: Not logged in"}));

  // Once the status before the page is there, the unreadable state stops
  // the logging.
  game.setStatus(testing::kStatusJson);
  // This page still begins with the failed status; its fetch reloads the status, so the next page
  // finds a good one. Its own console lines are dropped.
  refProcessPage(ref)(ref, requestUri, std::nullopt).get();
  forks.joinAll();
  console.clear();
  EXPECT_TRUE(refProcessPage(ref)(ref, requestUri, std::nullopt).get().success);
  forks.joinAll();
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"State invalid while logging and trying to get session state",
                                                       "processpage logging error: Internal error: Invalid state "
                                                       "while trying to read"}));
  EXPECT_TRUE(pageLoadRows("idx").empty());
}

TEST_F(ProcessPageTest, RowsFollowTheOrderInWhichThePagesWereAskedFor) {
  // The first page is processed last (held back until the others have
  // been processed and their rows made); its row still comes first.
  const std::vector<std::string> paths = {"/first.php", "/second.php", "/third.php"};
  for (const std::string& path : paths)
    game.setPage(path, PageResult{"page " + path, parse_uri_or_fail(path), {}});
  std::function<void()> heldBack;
  // Keeps back the first proxy:process action and starts everything else as usual. Once heldBack
  // is filled the condition fails, so the second and third pages are processed at once.
  parts->fork = [this, &heldBack](Console& c, std::string label, std::function<void()> action) {
    if (label == "proxy:process" && !heldBack) {
      heldBack = std::move(action);
      return;
    }
    forks.start(c, std::move(label), std::move(action));
  };
  const RefType ref = readableRef();
  std::vector<Slot<PageOutcome>> outcomes;
  for (const std::string& path : paths) {
    outcomes.push_back(refProcessPage(ref)(ref, parse_uri_or_fail(path), std::nullopt));
    // The first outcome cannot be read here: its processing is held back, and get() would wait for
    // it.
    if (outcomes.size() > 1) {
      EXPECT_TRUE(outcomes.back().get().success);
    }
    forks.joinAll();
  }
  ASSERT_TRUE(heldBack);
  // With zero seconds this is a look, not a wait: rows are still pending, because those of the
  // later pages wait for the first page's.
  EXPECT_FALSE(channels->globalStuff()->pageLogsPending.waitForNone(std::chrono::seconds(0)));
  // Runs the kept action on the test's own thread, which lets the first page finish and its row go
  // in ahead of the other two.
  heldBack();
  EXPECT_TRUE(outcomes.front().get().success);
  EXPECT_EQ(pageLoadRows("idx, requestedurl"),
            (std::vector<DbRow>{{"1", "/first.php"}, {"2", "/second.php"}, {"3", "/third.php"}}));
}

TEST_F(ProcessPageTest, WaitsOnTheGameClientEndAtTheNetworkTimeLimit) {
  // One second keeps the test short. The limit ends both waits below and is named in both
  // messages.
  settings.set("TARNWICK_NETWORK_TIMEOUT", "1");
  const RefType ref = readableRef();
  // A game client that never answers.
  parts->game.rawRetrieve = [](const RefType&, const Uri&, const std::optional<Params>&, bool) {
    // Its slots are neither filled nor failed, so nothing but the time limit can end the wait.
    return RawRetrieveResult{};
  };
  RefType silent = ref;
  silent.processingStuff = pageProcessingStuff(parts);
  const PageOutcome outcome = refProcessPage(silent)(silent, requestUri, std::nullopt).get();
  EXPECT_FALSE(outcome.success);
  EXPECT_THAT(outcome.page.body,
              HasSubstr("Network error: the answer from the game server did not complete within 1 seconds"));

  // A status holder that nobody fills.
  refSessionData(ref)->apiStatusVar.set(ApiStatusSlot{});
  console.clear();
  // The failed wait is both printed and passed on to the caller.
  EXPECT_THROW(refStatus(ref), TarnwickException);
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"statusfunc exception: Network error: the answer from the game server did not "
                                      "complete within 1 seconds (TARNWICK_NETWORK_TIMEOUT)"}));
}

TEST_F(ProcessPageTest, FetchWithoutScriptsKeepsTheStatusHolder) {
  RefType ref = readableRef();
  ref.processingStuff = chatProcessingStuff(parts);
  // Copies of a slot share one result, so filling holder further down also fills the copy that the
  // session keeps.
  ApiStatusSlot holder;
  refSessionData(ref)->apiStatusVar.set(holder);
  const PageOutcome outcome = refProcessPage(ref)(ref, requestUri, form).get();
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(outcome.page.body, std::string("<p>caf\xe9\0!</p>", 13));
  // The same fetch as processPage makes, but without "reload" at its end, which is why the status
  // holder is not replaced.
  EXPECT_EQ(calls.lines(), std::vector<std::string>{"fetch /main.php?x=1 [(\"password\",\"hunter2\"),(\"a\",\"b\")]"});
  // The holder in place is still the unfilled one (a reload puts a new one).
  EXPECT_FALSE(refSessionData(ref)->apiStatusVar.get().isFilled());
  holder.set(JsonValue());
  EXPECT_TRUE(refSessionData(ref)->apiStatusVar.get().isFilled());
  // The page came without any forked work, and no line went to the download log.
  EXPECT_TRUE(forks.labels().empty());
  EXPECT_TRUE(logLines("files-downloaded.txt").empty());

  parts->game.rawRetrieve = [](const RefType&, const Uri&, const std::optional<Params>&, bool) {
    RawRetrieveResult r;
    r.page.fail(std::make_exception_ptr(NetworkError("down")));
    return r;
  };
  ref.processingStuff = chatProcessingStuff(parts);
  // processPage turns a failed fetch into an error page; here the failure reaches whoever reads
  // the slot.
  EXPECT_THROW(refProcessPage(ref)(ref, requestUri, std::nullopt).get(), TarnwickException);
}

}  // namespace
}  // namespace tarnwick
