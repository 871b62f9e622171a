/*
 * Formats clock readings and numbers as text for log lines. The UTC and local forms share
 * dateTimeText and differ only in how they obtain the calendar fields and in the zone they append.
 * The functions keep no state.
 */
#include "Logging/LineFormats.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tarnwick {
namespace {

// Date, blank and time of day, with the fraction when the microseconds are
// not zero.
std::string dateTimeText(int year, unsigned month, unsigned day, long hour, long minute, long second,
                         long micros) {
  // Room for the widest values GCC's format checks assume.
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld", year, month, day, hour, minute, second);
  std::string out = buf;
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06ld", micros);
    // Ends before the point because micros is not zero: 123400 gives ".123400" and then ".1234".
    std::string fraction = buf;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  return out;
}

std::string offsetText(long gmtOffsetSeconds) {
  // Seconds beyond a whole minute are dropped. The sign is taken from the offset itself, so -1800
  // gives "-0030" although its hours are zero.
  const long minutesTotal = std::labs(gmtOffsetSeconds) / 60;
  // Room for the widest values GCC's format checks assume.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", gmtOffsetSeconds < 0 ? '-' : '+', minutesTotal / 60,
                minutesTotal % 60);
  return buf;
}

}  // namespace

std::string utc_time_text(Timestamp t) {
  using namespace std::chrono;
  // floor, not a truncating cast, keeps the time of day from going negative for readings before
  // 1970.
  const auto dayStart = floor<days>(t);
  const year_month_day date{dayStart};
  const hh_mm_ss<microseconds> time{t - dayStart};
  return dateTimeText(static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                      static_cast<long>(time.seconds().count()), static_cast<long>(time.subseconds().count())) +
         " UTC";
}

std::string local_time_text(const LocalTime& t) {
  const std::tm& f = t.fields;
  // std::tm counts years from 1900 and months from 0.
  return dateTimeText(f.tm_year + 1900, static_cast<unsigned>(f.tm_mon + 1), static_cast<unsigned>(f.tm_mday),
                      f.tm_hour, f.tm_min, f.tm_sec, t.microseconds) +
         " " + (t.zoneAbbrev.empty() ? offsetText(t.gmtOffsetSeconds) : t.zoneAbbrev);
}

double elapsed_ms(Timestamp start, Timestamp end) {
  const long long micros = (end - start).count();
  return static_cast<double>(micros) / 1000.0;
}

std::string padRight(std::string_view text, size_t width) {
  std::string out(text);
  // Width counts bytes, so text with multi-byte characters gets fewer blanks.
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string fixedOneDecimal(double value, int width) {
  // The largest double has 309 digits before the point, so the number fits; width must stay below
  // 512.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%*.1f", width, value);
  return buf;
}

}  // namespace tarnwick
