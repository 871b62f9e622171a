// The pieces every log line is built from: clock readings as text, elapsed
// milliseconds, and the fixed-width fields of the line formats.
#pragma once

#include <string>
#include <string_view>

#include "Util/Clock.h"

namespace tarnwick {

// "2012-05-06 14:03:27.123456 UTC": date, blank, time of day, then "." and
// the microseconds with trailing zeros removed only when they are not zero,
// then " UTC".
std::string utc_time_text(Timestamp t);

// The local reading in the same form, followed by a blank and the zone's
// abbreviation ("CEST") or, for a zone without one, its offset as a sign and
// four digits ("+0100").
std::string local_time_text(const LocalTime& t);

// (end - start) in milliseconds, from the exact difference in microseconds.
double elapsed_ms(Timestamp start, Timestamp end);

// "%-35s": the text padded with blanks on the right to the width; a longer
// text is not cut.
std::string padRight(std::string_view text, size_t width);

// "%<width>.1f": fixed-point with one decimal, padded with blanks on the left
// to the width; a longer number is not cut.
std::string fixedOneDecimal(double value, int width);

}  // namespace tarnwick
