// The clock and sleeping: UTC readings with microsecond resolution and the
// local time zone. Tests replace them with a manual clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

namespace tarnwick {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// A reading broken down in the local time zone.
struct LocalTime {
  std::tm fields{};          // calendar fields in local time
  int microseconds = 0;      // 0..999999
  long gmtOffsetSeconds = 0; // east of UTC
  std::string zoneAbbrev;    // e.g. "CEST"; empty when the zone has none
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Timestamp now() = 0;
  virtual LocalTime toLocal(Timestamp t) const = 0;
  virtual void sleepFor(std::chrono::microseconds d) = 0;
};

// The system clock and the process's local time zone (TZ).
class SystemClock final : public Clock {
 public:
  Timestamp now() override;
  LocalTime toLocal(Timestamp t) const override;
  void sleepFor(std::chrono::microseconds d) override;
};

// A clock that moves only when told to; sleeping advances it. Its local
// zone is a fixed offset with an optional abbreviation.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Timestamp start, long gmtOffsetSeconds = 0, std::string zoneAbbrev = "UTC");
  Timestamp now() override;
  LocalTime toLocal(Timestamp t) const override;
  void sleepFor(std::chrono::microseconds d) override;
  void set(Timestamp t);
  void advance(std::chrono::microseconds d);

 private:
  mutable std::mutex mutex_;
  Timestamp now_;
  long offset_;
  std::string abbrev_;
};

// Builds a timestamp from UTC calendar fields (tests and parsers).
Timestamp makeUtcTimestamp(int year, int month, int day, int hour, int minute, int second, int micros = 0);

}  // namespace tarnwick
