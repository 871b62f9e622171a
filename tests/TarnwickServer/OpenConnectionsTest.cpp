// The list of open browser connections: how room is made at the cap, and
// the bound on the request bodies held at once.
#include "TarnwickServer/OpenConnections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick {
namespace {

// A connection as the list sees it: whether it was closed, and whether its
// browser has gone.
struct FakeConnection {
  bool closed = false;
  bool gone = false;
  std::unique_ptr<OpenConnections::Entry> entry;

  OpenConnections::Watch watch() {
    return {[this] { closed = true; }, [this] { return gone; }};
  }
};

// At the cap of two, the phases of the two open connections and whether
// their browsers have gone decide what lets the third in.
TEST(OpenConnections, RoomAtTheCapTable) {
  using Phase = ConnectionPhase;
  struct Case {
    std::string name;
    Phase first, second;
    bool firstGone, secondGone;
    bool admitted;
    bool firstClosed, secondClosed;
  };
  const Case cases[] = {
      {"both silent: the oldest is closed", Phase::Head, Phase::Head, false, false, true, true, false},
      {"the oldest sends its body: the silent one is closed", Phase::Body, Phase::Head, false, false, true, false,
       true},
      {"both wait for their answer", Phase::Answer, Phase::Answer, false, false, false, false, false},
      {"a browser gone while waiting for its answer no longer counts", Phase::Answer, Phase::Answer, false, true,
       true, false, false},
      {"gone browsers count while they send their body or get their reply", Phase::Body, Phase::Reply, true, true,
       false, false, false},
      {"a gone browser is left out before a silent one is closed", Phase::Head, Phase::Answer, false, true, true,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenConnections open(2, 100);
    FakeConnection first, second, third;
    first.entry = open.admit(first.watch());
    second.entry = open.admit(second.watch());
    ASSERT_TRUE(first.entry && second.entry);
    first.entry->enter(c.first);
    second.entry->enter(c.second);
    first.gone = c.firstGone;
    second.gone = c.secondGone;
    third.entry = open.admit(third.watch());
    EXPECT_EQ(third.entry != nullptr, c.admitted);
    EXPECT_EQ(first.closed, c.firstClosed);
    EXPECT_EQ(second.closed, c.secondClosed);
    // A connection closed to make room learns it at its next phase.
    EXPECT_EQ(first.entry->enter(Phase::Reply), !c.firstClosed);
  }
}

TEST(OpenConnections, ListEmptiesAsEntriesGo) {
  OpenConnections open(1, 100);
  FakeConnection one, two;
  one.entry = open.admit(one.watch());
  two.entry = open.admit(two.watch());  // closes the first, which is still in the list
  EXPECT_TRUE(one.closed);
  EXPECT_EQ(open.counted(), 1u);
  EXPECT_EQ(open.open(), 2u);
  one.entry.reset();
  EXPECT_FALSE(open.waitForNone(std::chrono::milliseconds(0)));
  two.entry.reset();
  EXPECT_EQ(open.open(), 0u);
  EXPECT_TRUE(open.waitForNone(std::chrono::milliseconds(0)));
}

// Bodies are held while the bytes of all stay within the bound; a body's
// bytes are given back once its answer is there, or when it goes.
TEST(OpenConnections, HeldBodiesStayWithinTheBound) {
  OpenConnections open(10, 100);
  FakeConnection a, b;
  a.entry = open.admit(a.watch());
  b.entry = open.admit(b.watch());
  EXPECT_TRUE(a.entry->holdBody(60));
  EXPECT_FALSE(b.entry->holdBody(41));
  EXPECT_TRUE(b.entry->holdBody(40));
  EXPECT_TRUE(a.entry->holdBody(60));  // the same bytes again
  EXPECT_FALSE(a.entry->holdBody(61));
  EXPECT_EQ(open.heldBodyBytes(), 100u);
  a.entry->enter(ConnectionPhase::Reply);
  EXPECT_EQ(open.heldBodyBytes(), 40u);
  b.entry.reset();
  EXPECT_EQ(open.heldBodyBytes(), 0u);
}

}  // namespace
}  // namespace tarnwick
