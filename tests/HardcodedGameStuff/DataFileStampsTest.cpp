// The update stamps' text form and the age shown in the update line.
#include "HardcodedGameStuff/DataFileStamps.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using std::chrono::microseconds;

// The fraction has six significant digits, so losing any part of the microseconds would show.
const Timestamp kTime = makeUtcTimestamp(2012, 3, 4, 5, 6, 7, 891234);

TEST(DataFileStamps, PrintsAsThePrintedPair) {
  EXPECT_EQ(printStamp({"tarnwick/3.9-davuzada", kTime}), "(\"tarnwick/3.9-davuzada\",2012-03-04 05:06:07.891234 UTC)");
  EXPECT_EQ(printStamp({"tarnwick/3.9-davuzada", makeUtcTimestamp(2012, 3, 4, 5, 6, 7)}),
            "(\"tarnwick/3.9-davuzada\",2012-03-04 05:06:07 UTC)");
  // Covers the escaping of a quote and a backslash, the year padded to four digits, and a fraction
  // cut to its significant digits: 500000 microseconds print as ".5".
  EXPECT_EQ(printStamp({"a\"b\\", makeUtcTimestamp(812, 1, 2, 3, 4, 5, 500000)}), "(\"a\\\"b\\\\\",0812-01-02 03:04:05.5 UTC)");
}

TEST(DataFileStamps, ReadsOnlyOneWholeStamp) {
  const std::string printed = "(\"tarnwick/3.9-davuzada\",2012-03-04 05:06:07.891234 UTC)";
  struct Case {
    std::string text;
    std::optional<DataFileStamp> stamp;
  };
  const DataFileStamp ours{"tarnwick/3.9-davuzada", kTime};
  // At most one line feed may follow the stamp, while white space before it is free. A seventh
  // fraction digit is cut, not rounded: .8912349 reads as 891234 microseconds. A year may have
  // more than four digits, but a month needs two, and dates that do not exist, such as 30
  // February, are refused.
  const Case cases[] = {
      {printed, ours},
      {" \t\r\n" + printed, ours},
      {printed + "\n", ours},
      {"( \"tarnwick/3.9-davuzada\" ,\n2012-03-04 05:06:07.891234 UTC )", ours},
      {"(\"x\",2012-03-04 05:06:07.8912349 UTC)", DataFileStamp{"x", kTime}},  // past microseconds: dropped
      {"(\"a\\\"b\",12012-03-04 05:06:07 UTC)", DataFileStamp{"a\"b", makeUtcTimestamp(12012, 3, 4, 5, 6, 7)}},
      {printed + "\n\n", std::nullopt},
      {printed + " ", std::nullopt},
      {printed + "x", std::nullopt},
      {"", std::nullopt},
      {"failed", std::nullopt},
      {"(\"x\",2012-02-30 05:06:07 UTC)", std::nullopt},
      {"(\"x\",2012-03-04 24:00:00 UTC)", std::nullopt},
      {"(\"x\",2012-3-04 05:06:07 UTC)", std::nullopt},
      {"(\"x\",2012-03-04 05:06:07. UTC)", std::nullopt},
      {"(\"x\",2012-03-04 05:06:07)", std::nullopt},
      {"(x,2012-03-04 05:06:07 UTC)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(readStamp(c.text), c.stamp) << c.text;
}

TEST(DataFileStamps, AgeTextShowsSecondsWithTheFractionOnlyWhenThereIsOne) {
  // Trailing zeros go, so 90061500000 microseconds give "90061.5s". For -500000 the whole seconds
  // are 0, which has no sign of its own, yet the minus must still appear.
  const std::pair<long long, const char*> cases[] = {
      {90061500000, "90061.5s"}, {3600000000, "3600s"}, {-2250000, "-2.25s"},
      {-500000, "-0.5s"},        {1, "0.000001s"},      {0, "0s"},
  };
  for (const auto& [micros, text] : cases) EXPECT_EQ(ageText(microseconds(micros)), text);
}

}  // namespace
}  // namespace tarnwick
