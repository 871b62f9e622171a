// Runs from several threads: one run at a time per cached state, runs of
// other states side by side, and states dropped from the cache mid-run.
#include <gmock/gmock.h>

#include <future>
#include <thread>

#include "Lua/ScriptHostFixture.h"

namespace tarnwick {
namespace {

constexpr auto kBound = std::chrono::seconds(60);

// The script notes in a global whether another run is inside it, then waits
// for a page load that the test answers.
constexpr const char* kWaitingFunction =
    "function(r) if busy then return 'overlap' end busy = true "
    "local page = raw_submit_page('GET', r.requestpath) busy = false return page end";

class ScriptHostConcurrency : public testing::ScriptHostTest {
 protected:
  ScriptHostConcurrency() {
    holdLoads = true;
    writeScript("scripts/automate.lua", "return " + std::string(kWaitingFunction));
    writeScript("scripts/intercept.lua", "local run = " + std::string(kWaitingFunction) +
                                             " return function(r) return run(r), '/x' end");
  }

  std::future<std::string> automate(const std::string& path) {
    return std::async(std::launch::async, [this, path] {
      const Uri u = parse_uri_or_fail(path);
      return text(run_automate_script(ref(true), u, u, "", {}));
    });
  }
  std::future<std::string> intercept(const std::string& path) {
    return std::async(std::launch::async, [this, path] {
      const auto result = run_intercept_script(ref(true), parse_uri_or_fail(path), {}, "GET");
      if (const auto* ok = std::get_if<InterceptResult>(&result)) return ok->page;
      return "failure: " + std::get<ScriptFailure>(result).message;
    });
  }

  // The next load a script started, waited for with a generous bound.
  testing::PageLoad nextLoad() {
    std::optional<testing::PageLoad> load = pendingLoads.popFor(kBound);
    if (!load) {
      // Let every waiting run end, so the test fails instead of hanging.
      for (testing::PageLoad& started : loads.get()) answer(started, "given up");
      throw std::runtime_error("no page load started in time");
    }
    return *load;
  }
  static void answer(testing::PageLoad& load, const std::string& page) {
    load.outcome.set(PageOutcome{true, PageResult{page, parse_uri_or_fail("/done"), {}}});
  }
  std::shared_ptr<CachedLuaState> cached(const std::string& path, ScriptKind kind) {
    return session->luaInstanceCache.get().at({path, kind});
  }
};

TEST_F(ScriptHostConcurrency, RunsOfOneStateTakeTurns) {
  auto first = automate("/1.php");
  testing::PageLoad load1 = nextLoad();
  const auto state = cached("scripts/automate.lua", ScriptKind::AUTOMATE);
  const bool free = state->lock.try_lock();
  if (free) state->lock.unlock();
  EXPECT_FALSE(free) << "a run holds its state's lock";
  auto second = automate("/2.php");
  answer(load1, "one");
  testing::PageLoad load2 = nextLoad();
  EXPECT_EQ(load2.uri.toString(), "/2.php");
  answer(load2, "two");
  EXPECT_EQ(first.get(), "one");
  EXPECT_EQ(second.get(), "two");
}

TEST_F(ScriptHostConcurrency, RunsOfDifferentStatesOverlap) {
  auto automation = automate("/a.php");
  auto interception = intercept("/i.php");
  // Both loads are pending at once: neither run waits for the other.
  testing::PageLoad first = nextLoad();
  testing::PageLoad second = nextLoad();
  answer(first, first.uri.path);
  answer(second, second.uri.path);
  EXPECT_EQ(automation.get(), "/a.php");
  EXPECT_EQ(interception.get(), "/i.php");
}

TEST_F(ScriptHostConcurrency, ClearingTheCacheMidRunLetsTheRunFinish) {
  auto run = automate("/1.php");
  testing::PageLoad load = nextLoad();
  std::weak_ptr<CachedLuaState> old = cached("scripts/automate.lua", ScriptKind::AUTOMATE);
  clear_lua_instance_cache(*session);
  EXPECT_TRUE(session->luaInstanceCache.get().empty());
  EXPECT_FALSE(old.expired()) << "the running state was closed";
  answer(load, "page");
  EXPECT_EQ(run.get(), "page");
  EXPECT_TRUE(old.expired()) << "the dropped state was not closed after its run";

  auto next = automate("/2.php");
  testing::PageLoad load2 = nextLoad();
  EXPECT_NE(cached("scripts/automate.lua", ScriptKind::AUTOMATE), nullptr);
  answer(load2, "again");
  EXPECT_EQ(next.get(), "again");
  size_t setups = 0;
  for (const std::string& label : timedEntries())
    if (label == "setup lua instance: scripts/automate.lua|AUTOMATE") ++setups;
  EXPECT_EQ(setups, 2u);
}

TEST_F(ScriptHostConcurrency, ManyClearsLeaveNoState) {
  holdLoads = false;
  std::vector<std::weak_ptr<CachedLuaState>> states;
  std::thread clearer([this] {
    for (int i = 0; i < 50; ++i) clear_lua_instance_cache(*session);
  });
  for (int i = 0; i < 20; ++i) {
    const Uri u = parse_uri_or_fail("/x.php");
    EXPECT_EQ(text(run_automate_script(ref(true), u, u, "", {})), loadAnswer.body);
    for (const auto& [key, state] : session->luaInstanceCache.get()) states.push_back(state);
    if (i % 2 == 0) clear_lua_instance_cache(*session);
  }
  clearer.join();
  clear_lua_instance_cache(*session);
  for (const auto& state : states) EXPECT_TRUE(state.expired());
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// A state closed by an emptying runs its scripts' finalizers; one that
// loads a page runs process-page.lua, which looks in the cache. Emptying
// must not hold the cache's lock while the dropped states close.
TEST_F(ScriptHostConcurrency, StatesDroppedByAnEmptyingCloseOutsideTheCacheLock) {
  writeScript("scripts/process-page.lua", "return function(r) return r.text end");
  writeScript("scripts/automate.lua",
              "keep = newproxy(true) getmetatable(keep).__gc = function() raw_submit_page('GET', '/gc.php') end "
              "return function(r) return r.text end");
  RefType r = ref(true);
  // The page function runs process-page.lua in the calling thread.
  r.processingStuff.processPageFunction = [this](const RefType& rr, const Uri& uri, const std::optional<Params>&) {
    Slot<PageOutcome> outcome;
    const auto page = run_process_page_script(rr, uri, uri, "gc page", {});
    outcome.set(PageOutcome{true, PageResult{text(page), uri, {}}});
    loads.update([&](std::vector<testing::PageLoad> all) {
      all.push_back({uri, std::nullopt, outcome});
      return all;
    });
    return outcome;
  };
  const Uri u = parse_uri_or_fail("/x");
  EXPECT_EQ(text(run_automate_script(r, u, u, "A", {})), "A");
  clear_lua_instance_cache(*session);
  ASSERT_EQ(loads.get().size(), 1u);
  EXPECT_EQ(loads.get()[0].uri.toString(), "/gc.php");
}

}  // namespace
}  // namespace tarnwick
