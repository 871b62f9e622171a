// The two update stamps in cache/data/ ("last_update", "last_attempt"):
// the program's identification and a UTC time, in the printed notation.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "Util/Clock.h"

namespace tarnwick {

struct DataFileStamp {
  std::string identification;
  Timestamp time;
  bool operator==(const DataFileStamp&) const = default;
};

// ("tarnwick/3.9-davuzada",2012-03-04 05:06:07.891234 UTC): the quoted
// identification, a comma and the UTC time (fraction only when not zero,
// trailing zeros removed), no blanks around the comma, no line end.
std::string printStamp(const DataFileStamp& stamp);

// The stamp when the whole text reads as exactly one printed stamp: white
// space allowed before each token, followed by nothing or by one line feed.
// Anything else (an empty text, "failed", two line feeds, other text after
// it, an impossible date) gives nothing. Never fails.
std::optional<DataFileStamp> readStamp(std::string_view text);

// An age as the update line shows it: seconds, "." and the fraction's
// digits without trailing zeros only when there is a fraction, a minus sign
// when negative, then "s": 90061.5s, 3600s, -2.25s.
std::string ageText(std::chrono::microseconds age);

}  // namespace tarnwick
