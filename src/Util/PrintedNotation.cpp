/*
 * Writes byte strings as quoted, escaped text and reads such text and integers back. The writer
 * emits an escape for what is not printable ASCII, and the reader undoes it, accepting more
 * spellings than the writer uses. The Cursor methods share one position in the text: each skips
 * blanks, tries to read one item, and on failure has moved past those blanks at most, so a caller
 * can try another form at the same place. Integers are read either into 64 bits, where overflow is
 * a failure, or as decimal text of any length, which compareIntegers can order.
 */
#include "Util/PrintedNotation.h"

#include <algorithm>
#include <array>
#include <limits>

#include "Util/Utf8.h"

namespace tarnwick {

namespace {

// ASCII names of the control characters 0..31, written as \NAME.
constexpr std::array<const char*, 32> kControlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF",  "VT",  "FF", "CR", "SO", "SI",
    "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNotationSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Held as a char because a plain char compared with the int 160 would never match where char is
// signed.
constexpr char kByte160 = static_cast<char>(160);

// Characters that continue a word, so that "Justx" is not "Just" and "x".
bool isWordChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '\'';
}

// The value of a digit in the base, or -1 when the character is no digit of it: "9" in base 8
// gives 9, which is not below 8, so -1.
int digitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

}  // namespace

// ------------------------------------------------------------------ writer

void appendQuotedText(std::string& out, std::string_view bytes) {
  out += '"';
  // Bytes outside 32..126 leave as escapes, so the result is printable ASCII whatever comes in.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto code = static_cast<unsigned char>(bytes[i]);
    // The NUL only fills in after the last byte; hasNext tells it from a real NUL in the text.
    const char next = i + 1 < bytes.size() ? bytes[i + 1] : '\0';
    const bool hasNext = i + 1 < bytes.size();
    if (code == '"') {
      out += "\\\"";
    } else if (code == '\\') {
      out += "\\\\";
    } else if (code >= 32 && code <= 126) {
      out += static_cast<char>(code);
    } else if (code >= 7 && code <= 13) {
      out += '\\';
      // Codes 7 to 13 index the letters in order: a line feed, 10, takes index 3, "n".
      out += "abtnvfr"[code - 7];
    } else if (code < 32) {
      out += '\\';
      out += kControlNames[code];
      if (code == 14 && hasNext && next == 'H') out += "\\&";  // \SOH would be another character
    } else if (code == 127) {
      out += "\\DEL";
    } else {
      out += '\\';
      // Decimal without padding, so the code's end depends on what follows: byte 200 before "5" is
      // written \200\&5, as \2005 would read back as one number.
      out += std::to_string(code);
      if (hasNext && isDigit(next)) out += "\\&";  // the digit is not part of the code
    }
  }
  out += '"';
}

std::string quoteText(std::string_view bytes) {
  std::string out;
  appendQuotedText(out, bytes);
  return out;
}

// ------------------------------------------------------------------ reader

namespace notation_detail {

bool Cursor::isSpace(char c) const {
  return isNotationSpace(c) || (rules_ == ReadingRules::requestParameters && c == kByte160);
}

void Cursor::skipSpace() {
  while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
}

bool Cursor::symbol(char c) {
  skipSpace();
  if (pos_ >= text_.size() || text_[pos_] != c) return false;
  ++pos_;
  return true;
}

bool Cursor::word(std::string_view w) {
  skipSpace();
  // substr throws when pos_ is past the end, so pos_ must never exceed the text's size. Near the
  // end it yields a shorter piece, which simply differs from the word.
  if (text_.substr(pos_, w.size()) != w) return false;
  const std::size_t end = pos_ + w.size();
  if (end < text_.size() && isWordChar(text_[end])) return false;
  pos_ = end;
  return true;
}

// Skips no blanks: after a value, nothing or exactly one newline may remain, so "5\n" is accepted
// and "5 " is not.
bool Cursor::atAcceptedEnd() const {
  const std::string_view rest = text_.substr(pos_);
  return rest.empty() || rest == "\n";
}

namespace {

// Reads digits of the base at text[pos]; at least one. The value is capped
// just above the largest code point, which is all a character escape needs.
bool readEscapeNumber(std::string_view text, std::size_t& pos, int base, uint32_t& value) {
  const std::size_t start = pos;
  value = 0;
  int d;
  while (pos < text.size() && (d = digitValue(text[pos], base)) >= 0) {
    // Once above the limit the value stays at limit + 1, so no run of digits can wrap around to a
    // valid code. The largest step, 0x10FFFF * 16 + 15, fits 32 bits.
    value = value > kMaxCodePoint ? kMaxCodePoint + 1 : value * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
    ++pos;
  }
  return pos > start;
}

// The control character named at text[pos] (longest name first, so \SOH is
// 1 and \SO is 14); -1 when none.
int readControlName(std::string_view text, std::size_t& pos) {
  int best = -1;
  std::size_t bestLen = 0;
  const auto consider = [&](std::string_view name, int code) {
    if (name.size() > bestLen && text.substr(pos, name.size()) == name) {
      best = code;
      bestLen = name.size();
    }
  };
  for (int code = 0; code < 32; ++code) consider(kControlNames[static_cast<std::size_t>(code)], code);
  consider("SP", 32);
  consider("DEL", 127);
  // Without a match bestLen is 0 and the position stays where it was.
  pos += bestLen;
  return best;
}

// Reads one escape after a backslash and appends its bytes.
bool readEscape(std::string_view text, std::size_t& pos, std::string& out) {
  if (pos >= text.size()) return false;
  const char e = text[pos];
  const std::string_view simple = "abtnvfr";
  if (const auto k = simple.find(e); k != std::string_view::npos) {
    out += static_cast<char>(7 + k);
    ++pos;
    return true;
  }
  switch (e) {
    case '\\':
    case '"':
    case '\'':
      out += e;
      ++pos;
      return true;
    case '&':
      // Stands for no byte; it only ends the escape before it, so that a following digit or letter
      // is read as itself.
      ++pos;
      return true;
    case '^': {
      // "@" to "_" map to 0..31 by subtracting "@": \^A is 1 and \^_ is 31.
      if (pos + 1 >= text.size() || text[pos + 1] < '@' || text[pos + 1] > '_') return false;
      out += static_cast<char>(text[pos + 1] - '@');
      pos += 2;
      return true;
    }
    default:
      break;
  }
  uint32_t code = 0;
  bool numeric = false;
  if (e == 'x' || e == 'o') {
    ++pos;
    if (!readEscapeNumber(text, pos, e == 'x' ? 16 : 8, code)) return false;
    numeric = true;
  } else if (isDigit(e)) {
    // The result needs no check, since the character just tested is already one digit.
    readEscapeNumber(text, pos, 10, code);
    numeric = true;
  }
  if (numeric) {
    if (code > kMaxCodePoint) return false;
    // Codes up to 255 become one raw byte, which restores exactly the byte the writer escaped;
    // larger ones become several UTF-8 bytes.
    if (code <= 0xFF) out += static_cast<char>(code);
    else appendUtf8(out, code);
    return true;
  }
  const int control = readControlName(text, pos);
  if (control < 0) return false;
  out += static_cast<char>(control);
  return true;
}

// Reads an unsigned magnitude in the base; false on no digit or when it
// exceeds limit.
bool readMagnitude(std::string_view text, std::size_t& pos, int base, uint64_t limit, uint64_t& value) {
  const std::size_t start = pos;
  value = 0;
  int d;
  while (pos < text.size() && (d = digitValue(text[pos], base)) >= 0) {
    const auto digit = static_cast<uint64_t>(d);
    // Tested before multiplying, so the product cannot overflow. With the limit
    // 9223372036854775807 and the value 922337203685477580, a next digit 7 passes, while 8 lowers
    // the quotient to ...579 and fails.
    if (value > (limit - digit) / static_cast<uint64_t>(base)) return false;
    value = value * static_cast<uint64_t>(base) + digit;
    ++pos;
  }
  return pos > start;
}

}  // namespace

bool Cursor::skipGap(std::size_t& pos) const {
  if (rules_ != ReadingRules::requestParameters) return false;
  std::size_t p = pos;
  while (p < text_.size() && isSpace(text_[p])) ++p;
  if (p == pos || p >= text_.size() || text_[p] != '\\') return false;
  pos = p + 1;
  return true;
}

bool Cursor::quotedText(std::string& out) {
  skipSpace();
  if (pos_ >= text_.size() || text_[pos_] != '"') return false;
  std::size_t pos = pos_ + 1;
  // Collected aside, so that out and pos_ change only once the closing quote is found.
  std::string bytes;
  for (;;) {
    if (pos >= text_.size()) return false;
    const char c = text_[pos++];
    if (c == '"') break;
    if (c != '\\') {
      bytes += c;
    } else if (!skipGap(pos) && !readEscape(text_, pos, bytes)) {
      return false;
    }
  }
  pos_ = pos;
  out = std::move(bytes);
  return true;
}

namespace {

// The parts of an integer at pos: sign, base and the run of digits.
struct IntegerText {
  bool negative = false;
  int base = 10;
  std::string_view digits;
};

bool scanInteger(std::string_view text, std::size_t& pos, bool allowPrefixes, IntegerText& out) {
  std::size_t p = pos;
  out.negative = p < text.size() && text[p] == '-';
  if (out.negative) ++p;
  out.base = 10;
  // A prefix counts only with a digit of its base behind it. Otherwise the "0" is the whole
  // number: "0xg" reads as 0 and leaves "xg".
  if (allowPrefixes && p + 2 < text.size() && text[p] == '0') {
    const char x = text[p + 1];
    const int prefixed = (x == 'x' || x == 'X') ? 16 : (x == 'o' || x == 'O') ? 8 : 0;
    if (prefixed != 0 && digitValue(text[p + 2], prefixed) >= 0) {
      out.base = prefixed;
      p += 2;
    }
  }
  const std::size_t start = p;
  while (p < text.size() && digitValue(text[p], out.base) >= 0) ++p;
  if (p == start) return false;
  out.digits = text.substr(start, p - start);
  pos = p;
  return true;
}

bool readSignedInteger(std::string_view text, std::size_t& pos, bool allowPrefixes, int64_t& out) {
  IntegerText integer;
  std::size_t p = pos;
  if (!scanInteger(text, p, allowPrefixes, integer)) return false;
  // The negative range reaches one further than the positive one, to a magnitude of 2^63.
  const uint64_t limit =
      integer.negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  std::size_t d = 0;
  if (!readMagnitude(integer.digits, d, integer.base, limit, magnitude)) return false;
  if (integer.negative) {
    // 2^63 has no positive int64_t to negate, so the minimum is returned directly.
    out = magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                           : -static_cast<int64_t>(magnitude);
  } else {
    out = static_cast<int64_t>(magnitude);
  }
  pos = p;
  return true;
}

// The decimal digits of a run of digits in the base, without leading zeros
// ("0" for zero). Works in limbs of nine decimal digits, taking several
// digits of the base per step, so long runs stay cheap.
std::string decimalDigits(std::string_view digits, int base) {
  constexpr uint64_t kLimb = 1000000000;
  if (base == 10) {
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
  }
  const std::size_t step = base == 16 ? 7 : 9;  // base^step * kLimb fits 64 bits
  std::vector<uint64_t> limbs;                   // least significant first
  // Each step multiplies the number so far by scale and adds the next digits. For hex 100000000
  // the first seven digits give the limb 16777216; the last two, with scale 256, give 4294967296,
  // split into the limbs 294967296 and 4.
  for (std::size_t i = 0; i < digits.size(); i += step) {
    const std::size_t n = std::min(step, digits.size() - i);
    uint64_t scale = 1;
    uint64_t carry = 0;
    for (std::size_t k = 0; k < n; ++k) {
      scale *= static_cast<uint64_t>(base);
      carry = carry * static_cast<uint64_t>(base) + static_cast<uint64_t>(digitValue(digits[i + k], base));
    }
    // The carry stays below scale throughout, which keeps limb * scale + carry below kLimb *
    // scale.
    for (uint64_t& limb : limbs) {
      const uint64_t v = limb * scale + carry;
      limb = v % kLimb;
      carry = v / kLimb;
    }
    for (; carry != 0; carry /= kLimb) limbs.push_back(carry % kLimb);
  }
  while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
  if (limbs.empty()) return "0";
  std::string out = std::to_string(limbs.back());
  for (auto it = limbs.rbegin() + 1; it != limbs.rend(); ++it) {
    const std::string limb = std::to_string(*it);
    // Inner limbs need their leading zeros: the limbs 1 and 5 stand for 1000000005, not 15.
    out.append(9 - limb.size(), '0');
    out += limb;
  }
  return out;
}

}  // namespace

bool Cursor::decimalInteger(int64_t& out) {
  skipSpace();
  // Without prefixes "0x10" reads as 0 and the position stops before the "x".
  return readSignedInteger(text_, pos_, false, out);
}

bool Cursor::notationInteger(int64_t& out) {
  skipSpace();
  return readSignedInteger(text_, pos_, true, out);
}

bool Cursor::integerDigits(IntegerDigits& out) {
  skipSpace();
  IntegerText integer;
  if (!scanInteger(text_, pos_, true, integer)) return false;
  std::string digits = decimalDigits(integer.digits, integer.base);
  // Zero never keeps a sign, so "-0" becomes "0".
  out.digits = integer.negative && digits != "0" ? "-" + digits : std::move(digits);
  return true;
}

// Parenthesizes a name that contains a space, unless it opens with a bracket or parenthesis, so
// that it reads as one argument: "Maybe Int" becomes "(Maybe Int)". front() is reached only after
// a space was found, so the name is not empty there.
std::string argumentTypeName(const std::string& name) {
  const bool application = name.find(' ') != std::string::npos && name.front() != '[' && name.front() != '(';
  return application ? "(" + name + ")" : name;
}

// Never returns normally. The type name follows "Maybe " in the message and so goes through
// argumentTypeName first.
void failRead(std::string_view text, const std::string& typeName) {
  const std::pair<std::string, std::optional<std::string>> shown(std::string(text), std::nullopt);
  throw InternalError("read_e error: for type " + printValue(shown) + ": Maybe " + argumentTypeName(typeName));
}

}  // namespace notation_detail

// Orders the numbers by their text, without converting them, so the length is unlimited. Without
// leading zeros the longer magnitude is the larger, and equal lengths compare digit by digit.
std::strong_ordering compareIntegers(const IntegerDigits& a, const IntegerDigits& b) {
  // Sign and magnitude, the magnitude without leading zeros.
  const auto split = [](std::string_view digits) {
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    const std::size_t first = digits.find_first_not_of('0');
    digits = first == std::string_view::npos ? std::string_view() : digits.substr(first);
    // A magnitude of zero is never negative, so "-0" equals "0".
    return std::make_pair(negative && !digits.empty(), digits);
  };
  const auto [aNegative, aMagnitude] = split(a.digits);
  const auto [bNegative, bMagnitude] = split(b.digits);
  if (aNegative != bNegative) return aNegative ? std::strong_ordering::less : std::strong_ordering::greater;
  std::strong_ordering magnitude = aMagnitude.size() <=> bMagnitude.size();
  if (magnitude == 0) magnitude = aMagnitude.compare(bMagnitude) <=> 0;
  // Below zero the larger magnitude is the smaller number: for -12 and -7 the magnitudes compare
  // as greater, which is reversed to less.
  if (aNegative) return 0 <=> magnitude;
  return magnitude;
}

std::optional<int64_t> readNotationInteger(std::string_view text) {
  notation_detail::Cursor c(text);
  int64_t value = 0;
  // The whole text must be the number: " 0x10\n" gives 16, while "16 7" or a value beyond 64 bits
  // gives nullopt.
  if (!c.notationInteger(value) || !c.atAcceptedEnd()) return std::nullopt;
  return value;
}

}  // namespace tarnwick
