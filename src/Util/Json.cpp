/*
 * Reads JSON text by recursive descent into a tree of values and writes such trees back as compact
 * text. A number read from text is checked once by scanNumber and then kept as text; it is scanned
 * again only when a double or the writer's form is wanted. That form is worked out on Decimal, an
 * exact digit string with a power of ten, so long integers lose no digit and only fractions go
 * through a double. The reader moves a single offset through the text and reports a failure by
 * throwing with that offset.
 */
#include "Util/Json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "Util/Utf8.h"
#include "Util/UtilTypes.h"

namespace tarnwick {

namespace {

// ---------------------------------------------------------------- numbers

// The pieces of a JSON number text: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
struct NumberParts {
  bool negative = false;
  // Both views point into the scanned text, so the parts must not outlive it.
  std::string_view integerDigits;
  std::string_view fractionDigits;
  int64_t exponent = 0;
};

// Exponents are limited to 9 digits so that every exponent computation
// below fits comfortably into 64 bits.
constexpr size_t kMaxExponentDigits = 9;
// The largest exponent the reader takes, and so the largest the writer may
// write.
constexpr int64_t kMaxReadableExponent = 999'999'999;
static_assert(kMaxExponentDigits == 9, "kMaxReadableExponent has kMaxExponentDigits nines");

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Scans a number at text[pos]; on success sets parts and returns the end
// offset. Returns 0 with a reason when the text there is no JSON number.
size_t scanNumber(std::string_view text, size_t pos, NumberParts& parts, const char*& reason) {
  // Scanning stops at the first byte that cannot continue the number, so a caller that needs the
  // whole text to be a number must compare the returned end with its size. Success consumes at
  // least one digit, so 0 can only mean failure.
  const size_t n = text.size();
  size_t i = pos;
  parts = NumberParts{};
  if (i < n && text[i] == '-') {
    parts.negative = true;
    ++i;
  }
  const size_t intStart = i;
  // A leading zero stands alone: in "012" the scan ends after the "0", and the caller then finds
  // an unexpected "1".
  if (i < n && text[i] == '0') {
    ++i;
  } else if (i < n && isDigit(text[i])) {
    while (i < n && isDigit(text[i])) ++i;
  } else {
    reason = "invalid number";
    return 0;
  }
  parts.integerDigits = text.substr(intStart, i - intStart);
  if (i < n && text[i] == '.') {
    const size_t fracStart = ++i;
    while (i < n && isDigit(text[i])) ++i;
    if (i == fracStart) {
      reason = "invalid number: no digit after the decimal point";
      return 0;
    }
    parts.fractionDigits = text.substr(fracStart, i - fracStart);
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
    const size_t expStart = i;
    while (i < n && isDigit(text[i])) ++i;
    if (i == expStart) {
      reason = "invalid number: no digit in the exponent";
      return 0;
    }
    // Leading zeros do not count towards the digit limit, so e0000000000005 is the exponent 5. One
    // digit is left in place, so an exponent of zero stays "0".
    std::string_view expDigits = text.substr(expStart, i - expStart);
    while (expDigits.size() > 1 && expDigits.front() == '0') expDigits.remove_prefix(1);
    if (expDigits.size() > kMaxExponentDigits) {
      reason = "number exponent too large";
      return 0;
    }
    for (char c : expDigits) parts.exponent = parts.exponent * 10 + (c - '0');
    if (negativeExponent) parts.exponent = -parts.exponent;
  }
  return i;
}

// An exact decimal value: sign, significant digits without leading or
// trailing zeros (empty for zero), and the power of ten of the last digit.
struct Decimal {
  bool negative = false;
  std::string digits;
  int64_t lastDigitPower = 0;
};

// For 12.50e3 the digits are 1250 and the power is 3 - 2 = 1; dropping the trailing zero raises
// the power to 2, which gives 125 times 10^2 = 12500.
Decimal toDecimal(const NumberParts& parts) {
  Decimal d;
  d.digits.reserve(parts.integerDigits.size() + parts.fractionDigits.size());
  d.digits.append(parts.integerDigits);
  d.digits.append(parts.fractionDigits);
  d.lastDigitPower = parts.exponent - static_cast<int64_t>(parts.fractionDigits.size());
  const size_t first = d.digits.find_first_not_of('0');
  if (first == std::string::npos) return Decimal{};  // zero, whatever its sign
  d.digits.erase(0, first);
  const size_t last = d.digits.find_last_not_of('0');
  // Counts the trailing zeros from the untrimmed size, so it must come before the erase below.
  d.lastDigitPower += static_cast<int64_t>(d.digits.size() - 1 - last);
  d.digits.erase(last + 1);
  d.negative = parts.negative;
  return d;
}

// digits (no leading zero) times 10^exponent10 of the first digit as
// d.ddde<N>. A value read from text can have a first digit beyond the
// largest exponent the reader takes (10e999999999); more digits then stand
// before the point, so that the written exponent stays readable. Only values
// too large for a double come here with such an exponent, never tiny ones.
std::string exponentForm(std::string_view digits, int64_t exponent10) {
  // For 10e999999999 the digits are "1" and exponent10 is 1000000000, so beyond is 1, two digits
  // stand before the point and the result is 10.0e999999999. For a number read from text, intLen
  // is at most the count of integer digits in that text, so the zeros added cannot make it grow
  // without bound.
  const int64_t beyond = exponent10 - kMaxReadableExponent;
  const size_t intLen = beyond > 0 ? static_cast<size_t>(beyond) + 1 : 1;
  std::string out(digits.substr(0, intLen));
  out.append(intLen - out.size(), '0');
  out += '.';
  // scanNumber rejects a point with no digit after it, so a "0" stands in when no digits are left.
  out += digits.size() > intLen ? digits.substr(intLen) : std::string_view("0");
  out += 'e';
  out += std::to_string(exponent10 - static_cast<int64_t>(intLen - 1));
  return out;
}

// digits (no leading zero) times 10^exponent10 of the first digit, written
// plain when -1 <= exponent10 <= 6, else in the exponent form.
std::string formatDigits(bool negative, std::string_view digits, int64_t exponent10) {
  std::string out = negative ? "-" : "";
  // With the digits 12345 and exponent10 2 the result is 123.45; the digit 5 gives 0.5 for -1 and
  // 5.0e-2 for -2.
  if (exponent10 >= -1 && exponent10 <= 6) {
    if (exponent10 == -1) {
      out += "0.";
      out += digits;
      return out;
    }
    const size_t intLen = static_cast<size_t>(exponent10) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
      // Reached when a fraction rounds to a whole double: 2.00000000000000000001 is written as
      // 2.0.
      out += ".0";
    } else {
      out += digits.substr(0, intLen);
      out += '.';
      out += digits.substr(intLen);
    }
    return out;
  }
  return out + exponentForm(digits, exponent10);
}

// The shortest digits that read back as d, in the writer's form for a
// number that is not an integer.
std::string shortestDoubleForm(double d) {
  if (d == 0) return "0.0e0";  // only for a fraction too small for a double
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));  // e.g. -1.2345e+07
  bool negative = false;
  if (s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view expText = s.substr(e + 1);
  // to_chars writes a "+" before an exponent that is not negative, but from_chars does not accept
  // one.
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
  return formatDigits(negative, digits, exponent);
}

// An integer-valued double as its exact decimal digits.
std::string integerDoubleForm(double d) {
  // Catches -0.0 too, which to_chars would write as "-0".
  if (d == 0) return "0";
  // The largest finite double has 309 integer digits, and a sign adds one, so the result always
  // fits and its error code needs no check.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
  return std::string(buf, res.ptr);
}

// Expects a finite value, which JsonValue::number ensures. 1e22 is whole and is written with all
// its digits, while 0.25 takes the shortest form.
std::string doubleForm(double d) {
  return d == std::trunc(d) ? integerDoubleForm(d) : shortestDoubleForm(d);
}

// Integers read from text are written out in full, but one whose exponent
// would append more zeros than any double has digits is written in the
// exponent form instead, so that a short text cannot grow without bound.
constexpr int64_t kMaxAppendedZeros = 400;

// text and dec must describe the same number: the text gives the value, and dec only decides what
// an out-of-range result means.
double decimalToDouble(std::string_view text, const Decimal& dec) {
  double value = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow with the same code, so the power of the first
    // digit tells them apart: 1e400 has 400 and becomes infinity, 1e-400 has -400 and becomes 0.
    const int64_t firstDigitPower = dec.lastDigitPower + static_cast<int64_t>(dec.digits.size()) - 1;
    value = firstDigitPower > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    if (dec.negative) value = -value;
  }
  return value;
}

// Whether the value is an integer is decided on the exact digits, not on a double. 2.50e1 trims to
// the digits 25 with power 0 and is written as 25.
std::string textNumberForm(std::string_view text) {
  NumberParts parts;
  const char* reason = nullptr;
  // The text passed this same scan in numberFromText, so the result and the reason need no look
  // here.
  scanNumber(text, 0, parts, reason);
  const Decimal dec = toDecimal(parts);
  if (dec.digits.empty()) return "0";
  const int64_t firstDigitPower = dec.lastDigitPower + static_cast<int64_t>(dec.digits.size()) - 1;
  if (dec.lastDigitPower >= 0) {
    // 1e400 is still written with its 400 zeros, while 1e401 becomes 1.0e401.
    if (dec.lastDigitPower > kMaxAppendedZeros) return formatDigits(dec.negative, dec.digits, firstDigitPower);
    std::string out = dec.negative ? "-" : "";
    out += dec.digits;
    out.append(static_cast<size_t>(dec.lastDigitPower), '0');
    return out;
  }
  const double d = decimalToDouble(text, dec);
  // A fraction with more than 309 integer digits overflows to infinity, which has no JSON form, so
  // its exact digits are written instead.
  if (!std::isfinite(d)) return formatDigits(dec.negative, dec.digits, firstDigitPower);
  return shortestDoubleForm(d);
}

// ---------------------------------------------------------------- reader

class Reader {
 public:
  // Only a view is kept, so the text must outlive the reader. pos_ is not reset, so one reader
  // serves one document.
  explicit Reader(std::string_view text) : text_(text) {}

  JsonValue readDocument() {
    // Must come before readValue, which would skip leading blanks and accept a bare string or
    // number.
    if (text_.empty() || (text_[0] != '{' && text_[0] != '[')) fail("a JSON text must begin with \"{\" or \"[\"");
    JsonValue v = readValue(0);
    skipBlanks();
    if (pos_ != text_.size()) fail("unexpected text after the closing bracket");
    return v;
  }

 private:
  // The message gives the current pos_, which is why callers that have already consumed a wrong
  // byte step back before they call this.
  [[noreturn]] void fail(std::string_view what) const {
    throw JsonParseError("JSON parse error at byte " + std::to_string(pos_) + ": " + std::string(what));
  }

  // Takes an unsigned char because a signed one could never equal 0xA0.
  static bool isBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0xA0;
  }

  void skipBlanks() {
    while (pos_ < text_.size() && isBlank(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }

  bool atEnd() const { return pos_ >= text_.size(); }
  // Valid only before the end of the text, so callers test atEnd() first.
  char peek() const { return text_[pos_]; }

  void expectWord(std::string_view word) {
    // Near the end substr returns a shorter piece, which then differs from the word. Text glued to
    // a literal, as in "truex", passes here and fails at the caller's next check for a comma or
    // bracket.
    if (text_.substr(pos_, word.size()) != word) fail("invalid literal");
    pos_ += word.size();
  }

  // depth counts the containers open around this value: 0 for the top-level one, and one more for
  // each bracket entered.
  JsonValue readValue(int depth) {
    skipBlanks();
    if (atEnd()) fail("unexpected end of text");
    switch (peek()) {
      case '{':
        return readObject(depth + 1);
      case '[':
        return readArray(depth + 1);
      case '"':
        return JsonValue::string(readString());
      case 't':
        expectWord("true");
        return JsonValue::boolean(true);
      case 'f':
        expectWord("false");
        return JsonValue::boolean(false);
      case 'n':
        expectWord("null");
        return JsonValue::null();
      default:
        return readNumber();
    }
  }

  // Bounds the recursion between readValue and the container readers. With the limit of 512, the
  // 512th nested bracket is accepted and the 513th fails.
  void checkDepth(int depth) const {
    if (depth > kJsonMaxDepth) fail("nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels");
  }

  JsonValue readArray(int depth) {
    checkDepth(depth);
    ++pos_;  // [
    JsonValue::Array elements;
    skipBlanks();
    // The empty array is handled before the loop because the loop requires a value after each
    // comma. So "[1,]" fails: readValue meets the "]" and finds no number there.
    if (!atEnd() && peek() == ']') {
      ++pos_;
      return JsonValue::array(std::move(elements));
    }
    for (;;) {
      elements.push_back(readValue(depth));
      skipBlanks();
      if (atEnd()) fail("unexpected end of text in an array");
      const char c = text_[pos_++];
      if (c == ']') return JsonValue::array(std::move(elements));
      if (c != ',') {
        --pos_;
        fail("expected \",\" or \"]\" in an array");
      }
    }
  }

  JsonValue readObject(int depth) {
    checkDepth(depth);
    ++pos_;  // {
    JsonValue::Object members;
    skipBlanks();
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return JsonValue::object(std::move(members));
    }
    for (;;) {
      skipBlanks();
      // The name is required after a comma as well, so a trailing comma before "}" fails here.
      if (atEnd() || peek() != '"') fail("expected a member name");
      std::string name = readString();
      skipBlanks();
      if (atEnd() || peek() != ':') fail("expected \":\" after a member name");
      ++pos_;
      JsonValue value = readValue(depth);
      // A repeated name is appended like any other, which keeps order and duplicates for the
      // writer; member() chooses among them.
      members.emplace_back(std::move(name), std::move(value));
      skipBlanks();
      if (atEnd()) fail("unexpected end of text in an object");
      const char c = text_[pos_++];
      if (c == '}') return JsonValue::object(std::move(members));
      if (c != ',') {
        --pos_;
        fail("expected \",\" or \"}\" in an object");
      }
    }
  }

  JsonValue readNumber() {
    NumberParts parts;
    const char* reason = "invalid value";
    const size_t end = scanNumber(text_, pos_, parts, reason);
    if (end == 0) fail(reason);
    // Keeps the exact characters instead of a converted value, so 1.50 can be written back as 1.50
    // and a long integer keeps its digits.
    std::string numberText(text_.substr(pos_, end - pos_));
    pos_ = end;
    return JsonValue::numberFromText(std::move(numberText));
  }

  unsigned readHex4() {
    // pos_ never passes the end of the text, so this unsigned subtraction cannot wrap.
    if (text_.size() - pos_ < 4) fail("incomplete \\u escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[pos_++];
      // Makes room for four more bits: "00e9" builds up to 0xE9, which is 233.
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else fail("invalid hexadecimal digit in a \\u escape");
    }
    return v;
  }

  uint32_t readUnicodeEscape() {
    const unsigned first = readHex4();
    // A low surrogate is valid only as the second half of a pair, which is read further down. With
    // both lone kinds refused, no surrogate reaches appendUtf8.
    if (first >= 0xDC00 && first <= 0xDFFF) fail("lone low surrogate in a \\u escape");
    if (first < 0xD800 || first > 0xDBFF) return first;
    if (text_.substr(pos_, 2) != "\\u") fail("lone high surrogate in a \\u escape");
    pos_ += 2;
    const unsigned second = readHex4();
    if (second < 0xDC00 || second > 0xDFFF) fail("high surrogate not followed by a low surrogate");
    return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
  }

  std::string readString() {
    // Callers have already seen the quote at pos_, so it is skipped without a test.
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (atEnd()) fail("unterminated string");
      const char c = text_[pos_++];
      if (c == '"') return out;
      // Without the cast, bytes above 127 would be negative where char is signed and would be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        --pos_;
        fail("unescaped control character in a string");
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (atEnd()) fail("unterminated string");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': appendUtf8(out, readUnicodeEscape()); break;
        default:
          --pos_;
          fail("invalid escape in a string");
      }
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------- writer

void writeString(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void writeValue(std::string& out, const JsonValue& v, JsonNumberForm numbers) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: out += "null"; return;
    case JsonValue::Kind::Bool: out += v.asBool() ? "true" : "false"; return;
    case JsonValue::Kind::Number:
      // The choice matters only for numbers read from text; one held as a double has the same form
      // either way.
      out += numbers == JsonNumberForm::AsRead ? v.numberText() : jsonNumberText(v);
      return;
    case JsonValue::Kind::String: writeString(out, v.asString()); return;
    case JsonValue::Kind::Array: {
      out += '[';
      bool first = true;
      for (const JsonValue& e : v.asArray()) {
        if (!first) out += ',';
        first = false;
        writeValue(out, e, numbers);
      }
      out += ']';
      return;
    }
    case JsonValue::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [name, value] : v.asObject()) {
        if (!first) out += ',';
        first = false;
        writeString(out, name);
        out += ':';
        writeValue(out, value, numbers);
      }
      out += '}';
      return;
    }
  }
}

[[noreturn]] void wrongKind(const char* wanted) {
  throw InternalConsistencyError(std::string("JSON value is not ") + wanted);
}

}  // namespace

// ---------------------------------------------------------------- JsonValue

JsonValue::JsonValue() = default;

JsonValue JsonValue::null() { return JsonValue(); }

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

JsonValue JsonValue::numberFromText(std::string exactText) {
  NumberParts parts;
  const char* reason = nullptr;
  // The scan must reach the end, so "1 " is refused: it stops at 1 of 2 bytes. The empty text
  // needs its own test because the failure result 0 equals its size.
  if (scanNumber(exactText, 0, parts, reason) != exactText.size() || exactText.empty())
    throw std::invalid_argument("not a JSON number: " + exactText);
  JsonValue v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(exactText);
  return v;
}

JsonValue JsonValue::number(double d) {
  if (!std::isfinite(d)) throw std::invalid_argument("a number that is not finite has no JSON form");
  JsonValue v;
  v.kind_ = Kind::Number;
  // Tells whether double_ or text_ holds the number. The defaulted operator== compares this flag
  // too, so number(1) and numberFromText("1") are not equal.
  v.numberIsDouble_ = true;
  v.double_ = d == 0 ? 0.0 : d;  // -0 and 0 are the same rational
  return v;
}

JsonValue JsonValue::string(std::string bytes) {
  JsonValue v;
  v.kind_ = Kind::String;
  // text_ also holds the text of numbers; kind_ tells the two uses apart, so asString() refuses a
  // number.
  v.text_ = std::move(bytes);
  return v;
}

JsonValue JsonValue::array(Array elements) {
  JsonValue v;
  v.kind_ = Kind::Array;
  v.array_ = std::move(elements);
  return v;
}

JsonValue JsonValue::object(Object members) {
  JsonValue v;
  v.kind_ = Kind::Object;
  v.object_ = std::move(members);
  return v;
}

bool JsonValue::asBool() const {
  if (kind_ != Kind::Bool) wrongKind("a boolean");
  return bool_;
}

double JsonValue::asDouble() const {
  if (kind_ != Kind::Number) wrongKind("a number");
  if (numberIsDouble_) return double_;
  NumberParts parts;
  const char* reason = nullptr;
  scanNumber(text_, 0, parts, reason);
  // A text can exceed the range of a double: 1e999 gives infinity here, which number() would not
  // take back.
  return decimalToDouble(text_, toDecimal(parts));
}

std::string JsonValue::numberText() const {
  if (kind_ != Kind::Number) wrongKind("a number");
  return numberIsDouble_ ? doubleForm(double_) : text_;
}

// The reference points into this value and is valid only while the value lives unchanged; the same
// holds for asArray() and asObject().
const std::string& JsonValue::asString() const {
  if (kind_ != Kind::String) wrongKind("a string");
  return text_;
}

const JsonValue::Array& JsonValue::asArray() const {
  if (kind_ != Kind::Array) wrongKind("an array");
  return array_;
}

const JsonValue::Object& JsonValue::asObject() const {
  if (kind_ != Kind::Object) wrongKind("an object");
  return object_;
}

const JsonValue* JsonValue::member(std::string_view name) const {
  if (kind_ != Kind::Object) return nullptr;
  // Searching from the back makes the first hit the last duplicate: for {"a":1,"a":2} the member
  // "a" is 2. The search is linear, and the pointer refers into this value.
  for (auto it = object_.rbegin(); it != object_.rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}

// ---------------------------------------------------------------- entry points

JsonValue readJson(std::string_view text) { return Reader(text).readDocument(); }

// Only JsonParseError is turned into a problem text; other exceptions pass to the caller. On
// success problem keeps whatever it held before.
std::optional<JsonValue> readJsonObject(std::string_view text, std::string_view notObject, std::string& problem) {
  try {
    JsonValue value = readJson(text);
    if (value.kind() == JsonValue::Kind::Object) return value;
    problem = notObject;
  } catch (const JsonParseError& e) {
    problem = e.what();
  }
  return std::nullopt;
}

// Unlike numberText(), this normalises a number read from text: 1.50 becomes 1.5 and 2e3 becomes
// 2000.
std::string jsonNumberText(const JsonValue& number) {
  if (number.kind() != JsonValue::Kind::Number) wrongKind("a number");
  return number.numberIsDouble_ ? doubleForm(number.double_) : textNumberForm(number.text_);
}

std::string writeJson(const JsonValue& value, JsonNumberForm numbers) {
  std::string out;
  // readJson accepts only an object or array at the top, so a bare value needs brackets to be
  // readable again: the number 5 is written as [5] and reads back as an array.
  const bool container = value.kind() == JsonValue::Kind::Array || value.kind() == JsonValue::Kind::Object;
  if (!container) out += '[';
  writeValue(out, value, numbers);
  if (!container) out += ']';
  return out;
}

}  // namespace tarnwick
