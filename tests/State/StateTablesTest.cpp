// Which table holds which state set.
#include "State/StateTables.h"

#include <gtest/gtest.h>

#include "State/StateTestSupport.h"
#include "Util/Md5.h"
#include "Util/SessionId.h"

namespace tarnwick {
namespace {

using testing::failureOrNone;

// Both outcomes share one expected column: a set name the function accepts gives the table name,
// and every other row gives the text of its failure. Set names are matched exactly, so "Day" fails
// although "day" is known.
TEST(StateTableName, BySetAscensionDayAndCookie) {
  // The session table's suffix is the hash of the PHPSESSID value alone, so the row with "a=b;
  // PHPSESSID=abc" ends in the same sid as the row with just that cookie.
  const std::string sid = md5_hex("abc");
  struct Case {
    std::string set;
    int64_t ascension;
    int64_t days;
    std::optional<std::string> cookie;
    std::string expected;  // the table name, or the failure
  };
  const Case cases[] = {
      {"ascension", 12, 3, std::nullopt, "ascension_12"},
      {"character", 12, 3, std::nullopt, "character"},
      {"day", 12, 3, std::nullopt, "day_12_3"},
      {"day", 1, 10, "PHPSESSID=abc", "day_1_10"},
      {"session", 12, 3, "PHPSESSID=abc", "session_12_3_" + sid},
      {"session", -1, 0, "a=b; PHPSESSID=abc", "session_-1_0_" + sid},
      {"session", 12, 3, std::nullopt, "consistency: the session table needs a session id, and the request has none"},
      {"session", 12, 3, "other=abc", "consistency: the session table needs a session id, and the request has none"},
      {"Day", 12, 3, "PHPSESSID=abc", "Internal error: Invalid state table type: Day"},
      {"fight", 12, 3, "PHPSESSID=abc", "Internal error: Invalid state table type: fight"},
      {"request", 12, 3, "PHPSESSID=abc", "Internal error: Invalid state table type: request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set + " " + c.cookie.value_or("(no cookie)"));
    std::string got;
    // When the call throws, got stays empty and the failure text is compared instead. The
    // "consistency: " prefix tells a broken invariant from other exceptions.
    const std::string failure = failureOrNone(
        [&] { got = stateTableName(c.set, c.ascension, c.days, session_id_from_cookie(c.cookie)); });
    EXPECT_EQ(failure == "no failure" ? got : failure, c.expected);
  }
}

}  // namespace
}  // namespace tarnwick
