/*
 * Supplies the time from the operating system or from a settable value guarded by a mutex, and
 * breaks a timestamp down into calendar fields plus microseconds. Both breakdowns round the
 * seconds down and null tm_zone, so the zone name is carried by zoneAbbrev alone.
 */
#include "Util/Clock.h"

#include <thread>

namespace tarnwick {

Timestamp SystemClock::now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

LocalTime SystemClock::toLocal(Timestamp t) const {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the microseconds within 0 to 999999 before 1970 too: -1
  // microsecond becomes second -1 and 999999 microseconds.
  const auto secs = floor<seconds>(t);
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  LocalTime out;
  localtime_r(&tt, &out.fields);
  out.microseconds = static_cast<int>((t - secs).count());
  out.gmtOffsetSeconds = out.fields.tm_gmtoff;
  // glibc gives a numeric text such as "+03" for zones without a name.
  const std::string abbrev = out.fields.tm_zone ? out.fields.tm_zone : "";
  const bool named = !abbrev.empty() && abbrev[0] != '+' && abbrev[0] != '-';
  out.zoneAbbrev = named ? abbrev : "";
  // The pointer refers to the C library's own zone data, which a later time zone change may
  // invalidate; the name was copied above.
  out.fields.tm_zone = nullptr;
  return out;
}

void SystemClock::sleepFor(std::chrono::microseconds d) { std::this_thread::sleep_for(d); }

ManualClock::ManualClock(Timestamp start, long gmtOffsetSeconds, std::string zoneAbbrev)
    : now_(start), offset_(gmtOffsetSeconds), abbrev_(std::move(zoneAbbrev)) {}

Timestamp ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

LocalTime ManualClock::toLocal(Timestamp t) const {
  using namespace std::chrono;
  std::lock_guard lock(mutex_);
  // Reading the shifted time as UTC gives local fields without the process's zone: with offset
  // 7200, 10:00 UTC reads as 12:00.
  const auto shifted = t + seconds(offset_);
  const auto secs = floor<seconds>(shifted);
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  LocalTime out;
  gmtime_r(&tt, &out.fields);
  out.fields.tm_gmtoff = offset_;
  out.fields.tm_zone = nullptr;
  out.microseconds = static_cast<int>((shifted - secs).count());
  out.gmtOffsetSeconds = offset_;
  out.zoneAbbrev = abbrev_;
  return out;
}

void ManualClock::sleepFor(std::chrono::microseconds d) { advance(d); }

void ManualClock::set(Timestamp t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}

void ManualClock::advance(std::chrono::microseconds d) {
  std::lock_guard lock(mutex_);
  now_ += d;
}

Timestamp makeUtcTimestamp(int year, int month, int day, int hour, int minute, int second, int micros) {
  using namespace std::chrono;
  const sys_days date = year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                       std::chrono::day{static_cast<unsigned>(day)}};
  // The time parts are added as durations, so hour 24 gives midnight of the next day.
  return time_point_cast<microseconds>(date) + hours(hour) + minutes(minute) + seconds(second) + microseconds(micros);
}

}  // namespace tarnwick
