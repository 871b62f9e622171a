/*
 * Writes and reads the one-line update stamps and formats ages. Reading goes left to right over
 * one text: a notation cursor takes the bracket, the quoted identification and the comma, then
 * small readers take the time from the cursor's position onward. Those readers return false on a
 * mismatch and advance the shared position on success, so they can be chained with ||.
 */
#include "HardcodedGameStuff/DataFileStamps.h"

#include <cstdio>

#include "Logging/LineFormats.h"
#include "Util/PrintedNotation.h"

namespace tarnwick {
namespace {

// A fixed ASCII set, independent of the locale and well defined for negative char values, unlike
// std::isspace.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits at pos, at least minDigits and at most maxDigits.
bool readDigits(std::string_view text, size_t& pos, size_t minDigits, size_t maxDigits, int& out) {
  size_t end = pos;
  out = 0;
  while (end < text.size() && isDigit(text[end]) && end - pos < maxDigits) out = out * 10 + (text[end++] - '0');
  // A digit left over after maxDigits is a failure, not the start of the next field: "123" read as
  // a two-digit month is refused, not taken as 12. On failure pos stays put, though out may have
  // changed.
  if (end - pos < minDigits || (end < text.size() && isDigit(text[end]))) return false;
  pos = end;
  return true;
}

bool readLiteral(std::string_view text, size_t& pos, std::string_view literal) {
  if (text.substr(pos, literal.size()) != literal) return false;
  pos += literal.size();
  return true;
}

// The fraction's digits after ".", as microseconds (digits past the sixth
// are dropped).
bool readFraction(std::string_view text, size_t& pos, int& micros) {
  micros = 0;
  if (pos >= text.size() || text[pos] != '.') return true;
  size_t end = pos + 1;
  // The weight of the first digit, in microseconds: ".25" gives 200000 + 50000. After six digits
  // it has shrunk to 0, so later digits are consumed but add nothing.
  int scale = 100000;
  while (end < text.size() && isDigit(text[end])) {
    micros += (text[end] - '0') * scale;
    scale /= 10;
    ++end;
  }
  if (end == pos + 1) return false;
  pos = end;
  return true;
}

// "YYYY-MM-DD hh:mm:ss[.f] UTC" at pos.
std::optional<Timestamp> readUtcTime(std::string_view text, size_t& pos) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0;
  // Works on a copy, so a text that fails halfway leaves the caller's position where it was.
  size_t p = pos;
  if (!readDigits(text, p, 4, 9, year) || !readLiteral(text, p, "-") || !readDigits(text, p, 2, 2, month) ||
      !readLiteral(text, p, "-") || !readDigits(text, p, 2, 2, day) || !readLiteral(text, p, " ") ||
      !readDigits(text, p, 2, 2, hour) || !readLiteral(text, p, ":") || !readDigits(text, p, 2, 2, minute) ||
      !readLiteral(text, p, ":") || !readDigits(text, p, 2, 2, second) || !readFraction(text, p, micros) ||
      !readLiteral(text, p, " UTC"))
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows month lengths and leap years, so 2012-02-30 is refused; so is a leap second written
  // as 60.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  pos = p;
  return makeUtcTimestamp(year, month, day, hour, minute, second, micros);
}

}  // namespace

std::string printStamp(const DataFileStamp& stamp) {
  return "(" + quoteText(stamp.identification) + "," + utc_time_text(stamp.time) + ")";
}

std::optional<DataFileStamp> readStamp(std::string_view text) {
  notation_detail::Cursor cursor(text);
  DataFileStamp stamp;
  if (!cursor.symbol('(') || !cursor.quotedText(stamp.identification) || !cursor.symbol(',')) return std::nullopt;
  // The cursor's position is an index into the same text, so the hand-written readers can carry on
  // from there.
  size_t pos = cursor.position();
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  const std::optional<Timestamp> time = readUtcTime(text, pos);
  if (!time) return std::nullopt;
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  if (pos >= text.size() || text[pos] != ')') return std::nullopt;
  const std::string_view rest = text.substr(pos + 1);
  if (!rest.empty() && rest != "\n") return std::nullopt;
  stamp.time = *time;
  return stamp;
}

std::string ageText(std::chrono::microseconds age) {
  const long long count = age.count();
  // Negated as unsigned, because the smallest signed count has no positive counterpart.
  const unsigned long long magnitude =
      count < 0 ? 0ULL - static_cast<unsigned long long>(count) : static_cast<unsigned long long>(count);
  // The sign is written apart from the number, so -500000 becomes "-0.5s"; a signed division would
  // give 0 and lose it.
  std::string out = (count < 0 ? "-" : "") + std::to_string(magnitude / 1000000);
  if (const unsigned long long fraction = magnitude % 1000000; fraction != 0) {
    char digits[16];
    // Padding to six digits keeps leading zeros: 50000 becomes ".050000", then ".05". The
    // stripping loop stops before the point because the fraction is not zero.
    std::snprintf(digits, sizeof digits, ".%06llu", fraction);
    std::string text = digits;
    while (text.back() == '0') text.pop_back();
    out += text;
  }
  return out + "s";
}

}  // namespace tarnwick
