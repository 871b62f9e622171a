/*
 * Pins the exact text of log timestamps and of padded fields. Local times are checked in two ways:
 * with a ManualClock that is given its offset and abbreviation, and with SystemClock under time
 * zones that ScopedTimeZone sets for the process.
 */
#include "Logging/LineFormats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tarnwick {
namespace {

// Zeros at the end of the fraction go but those in front stay: 120 microseconds are .000120 and
// print as .00012. With 0 the point goes too.
TEST(LineFormats, UtcTimeTextDropsTrailingZerosOfTheFraction) {
  struct Case {
    int micros;
    const char* text;
  } cases[] = {
      {123456, "2012-05-06 14:03:27.123456 UTC"},
      {500000, "2012-05-06 14:03:27.5 UTC"},
      {0, "2012-05-06 14:03:27 UTC"},
      {1, "2012-05-06 14:03:27.000001 UTC"},
      {120, "2012-05-06 14:03:27.00012 UTC"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(utc_time_text(makeUtcTimestamp(2012, 5, 6, 14, 3, 27, c.micros)), c.text);
  // All six digits are printed; rounding them up would carry into the year 2000.
  EXPECT_EQ(utc_time_text(makeUtcTimestamp(1999, 12, 31, 23, 59, 59, 999999)), "1999-12-31 23:59:59.999999 UTC");
  EXPECT_EQ(utc_time_text(makeUtcTimestamp(2024, 2, 29, 0, 0, 0)), "2024-02-29 00:00:00 UTC");
}

TEST(LineFormats, LocalTimeTextEndsInTheZoneAbbreviationOrItsOffset) {
  const Timestamp t = makeUtcTimestamp(2012, 5, 6, 14, 3, 27, 250000);
  struct Case {
    // Seconds east of UTC: 20700 is 5 h 45 min and gives +0545, -12600 gives -0330.
    long offset;
    const char* abbrev;
    const char* text;
  } cases[] = {
      {7200, "CEST", "2012-05-06 16:03:27.25 CEST"},
      {3600, "", "2012-05-06 15:03:27.25 +0100"},
      {-12600, "", "2012-05-06 10:33:27.25 -0330"},
      {0, "", "2012-05-06 14:03:27.25 +0000"},
      {20700, "", "2012-05-06 19:48:27.25 +0545"},
  };
  for (const Case& c : cases) {
    ManualClock clock(t, c.offset, c.abbrev);
    EXPECT_EQ(local_time_text(clock.toLocal(t)), c.text) << c.offset;
  }
  ManualClock whole(makeUtcTimestamp(2012, 1, 2, 3, 4, 5), 0, "UTC");
  EXPECT_EQ(local_time_text(whole.toLocal(whole.now())), "2012-01-02 03:04:05 UTC");
}

// Sets the process's time zone for one test and restores the earlier one.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied before the setenv below, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from a TZ set to an empty text; the destructor
  // then removes the variable.
  std::optional<std::string> saved_;
};

// POSIX rules count the offset west of UTC, so CET-1 is one hour ahead of it; 6 May lies in that
// rule's summer time, hence CEST and 16:03.
TEST(LineFormats, SystemClockLocalTimeNamesTheZoneOrGivesItsOffset) {
  const Timestamp t = makeUtcTimestamp(2012, 5, 6, 14, 3, 27, 250000);
  struct Case {
    const char* tz;  // POSIX TZ rule, no zone files needed
    const char* text;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2012-05-06 16:03:27.25 CEST"},
      {"UTC0", "2012-05-06 14:03:27.25 UTC"},
      {"<+0530>-5:30", "2012-05-06 19:33:27.25 +0530"},  // numeric names are no abbreviation
      {"<-03>3", "2012-05-06 11:03:27.25 -0300"},
  };
  for (const Case& c : cases) {
    // Has to live until the conversion below is done, as its destructor puts the earlier zone
    // back.
    const ScopedTimeZone zone(c.tz);
    EXPECT_EQ(local_time_text(SystemClock().toLocal(t)), c.text) << c.tz;
  }
}

TEST(LineFormats, ElapsedMillisecondsAndFixedFields) {
  const Timestamp start = makeUtcTimestamp(2012, 5, 6, 14, 3, 27, 123456);
  EXPECT_DOUBLE_EQ(elapsed_ms(start, start + std::chrono::microseconds(376544)), 376.544);
  EXPECT_DOUBLE_EQ(elapsed_ms(start, start - std::chrono::microseconds(1500)), -1.5);
  EXPECT_EQ(fixedOneDecimal(376.544, 7), "  376.5");
  EXPECT_EQ(fixedOneDecimal(1234.56, 8), "  1234.6");
  // The width is a minimum: these nine characters are not cut to 8, just as padRight leaves
  // "abcdef" whole.
  EXPECT_EQ(fixedOneDecimal(1000000.0, 8), "1000000.0");
  EXPECT_EQ(fixedOneDecimal(-2.5, 7), "   -2.5");
  EXPECT_EQ(padRight("abc", 5), "abc  ");
  EXPECT_EQ(padRight("abcdef", 5), "abcdef");
}

}  // namespace
}  // namespace tarnwick
