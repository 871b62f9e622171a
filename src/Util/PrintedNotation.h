// The printed notation: the one text form in which values are written into
// console and log lines, state files, parameter lists and data files, and
// read back.
//
// Writing (printValue): a text is quoted with escapes so that the result is
// plain ASCII 32..126; an integer as decimal digits; a URI as its text
// without quotes, its secrets masked (shownUri); an optional value as
// Nothing or "Just " and the value; a list as [a,b]; a pair or triple as
// (a,b); a map as "fromList " and the list of its (key, value) pairs in key
// order; an enumeration tag as its name.
// Texts are bytes: each byte prints as the character with that code.
//
// Reading (read_or_nothing, read_e): the whole text must hold exactly one
// value of the shape, white space allowed before every token, followed by
// nothing or by exactly one line feed.
//
// Integers, two rules:
//  - read_or_nothing<int64_t> and read_e<int64_t> read a top-level integer
//    as settings, header values and JSON API strings are read: optional
//    white space, an optional minus sign, decimal digits. Nothing else.
//  - Integers inside a list, pair, triple, optional value or map, a
//    top-level IntegerDigits, and readNotationInteger, also accept
//    hexadecimal digits after 0x and octal digits after 0o (either case),
//    after the optional minus sign.
// An integer has no size limit: read as IntegerDigits it keeps its value
// whatever its size (as decimal digits); read as int64_t, a value outside
// its range gives no reading (never a wrapped or clamped one).
//
// Parameter lists that scripts hand back (ReadingRules::requestParameters)
// are read a little more loosely: the byte 160 also counts as white space,
// and inside a quoted text a gap (a backslash, white space, a backslash)
// stands for nothing.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Util/Mask.h"
#include "Util/Uri.h"
#include "Util/UtilTypes.h"

namespace tarnwick {

// ------------------------------------------------------------------ writer

// An integer of any size given by its decimal text (-?[0-9]+), printed as is.
// The reader gives the shortest such text ("0" for zero, no "-0").
struct IntegerDigits {
  std::string digits;
  bool operator==(const IntegerDigits&) const = default;
};

// Compares the values of two integers of any size (leading zeros and the
// sign of a zero do not matter).
std::strong_ordering compareIntegers(const IntegerDigits& a, const IntegerDigits& b);

// How the reader treats white space and gaps.
enum class ReadingRules {
  notation,           // white space: blank, tab, LF, CR, FF, VT
  requestParameters,  // also the byte 160; and \<white space>\ in a text is nothing
};

// The quoted form of a text (its bytes), e.g. "a\"b", "\SO\&H", "\233\&1".
std::string quoteText(std::string_view bytes);
void appendQuotedText(std::string& out, std::string_view bytes);

// The name an enumeration tag prints as. Modules with other printable
// enumerations add an overload in namespace tarnwick.
inline const char* notationTagName(ScriptKind kind) { return scriptKindName(kind); }

template <class T>
void appendPrinted(std::string& out, const T& value);

namespace notation_detail {

template <class T>
concept PlainInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <class T>
concept Tag = std::is_enum_v<T> && requires(T t) {
  { notationTagName(t) } -> std::convertible_to<std::string_view>;
};

template <class Seq>
void appendSequence(std::string& out, const Seq& elements, char open, char close) {
  out += open;
  bool first = true;
  for (const auto& e : elements) {
    if (!first) out += ',';
    first = false;
    appendPrinted(out, e);
  }
  out += close;
}

template <class T>
struct Printer;

template <>
struct Printer<std::string> {
  static void append(std::string& out, const std::string& v) { appendQuotedText(out, v); }
};
template <>
struct Printer<std::string_view> {
  static void append(std::string& out, std::string_view v) { appendQuotedText(out, v); }
};
template <std::size_t N>
struct Printer<char[N]> {
  static void append(std::string& out, const char (&v)[N]) { appendQuotedText(out, std::string_view(v)); }
};
template <>
struct Printer<IntegerDigits> {
  static void append(std::string& out, const IntegerDigits& v) { out += v.digits; }
};
// A printed URI only ever goes into console, log and failure texts, so its
// secrets are masked as everywhere a URI is shown.
template <>
struct Printer<Uri> {
  static void append(std::string& out, const Uri& v) { out += shownUri(v); }
};
template <PlainInteger T>
struct Printer<T> {
  static void append(std::string& out, T v) { out += std::to_string(v); }
};
template <Tag T>
struct Printer<T> {
  static void append(std::string& out, T v) { out += notationTagName(v); }
};
template <class T>
struct Printer<std::optional<T>> {
  static void append(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "Nothing";
      return;
    }
    out += "Just ";
    appendPrinted(out, *v);
  }
};
template <class T>
struct Printer<std::vector<T>> {
  static void append(std::string& out, const std::vector<T>& v) { appendSequence(out, v, '[', ']'); }
};
template <class A, class B>
struct Printer<std::pair<A, B>> {
  static void append(std::string& out, const std::pair<A, B>& v) {
    out += '(';
    appendPrinted(out, v.first);
    out += ',';
    appendPrinted(out, v.second);
    out += ')';
  }
};
template <class... Ts>
struct Printer<std::tuple<Ts...>> {
  static void append(std::string& out, const std::tuple<Ts...>& v) {
    out += '(';
    std::apply(
        [&out](const auto&... elements) {
          bool first = true;
          ((out += first ? "" : ",", first = false, appendPrinted(out, elements)), ...);
        },
        v);
    out += ')';
  }
};
template <class K, class V>
struct Printer<std::map<K, V>> {
  static void append(std::string& out, const std::map<K, V>& v) {
    out += "fromList [";
    bool first = true;
    for (const auto& [key, value] : v) {  // std::map iterates in key order
      if (!first) out += ',';
      first = false;
      out += '(';
      appendPrinted(out, key);
      out += ',';
      appendPrinted(out, value);
      out += ')';
    }
    out += ']';
  }
};

}  // namespace notation_detail

template <class T>
void appendPrinted(std::string& out, const T& value) {
  notation_detail::Printer<std::remove_cv_t<T>>::append(out, value);
}

// The printed form of a value.
template <class T>
std::string printValue(const T& value) {
  std::string out;
  appendPrinted(out, value);
  return out;
}

// ------------------------------------------------------------------ reader

namespace notation_detail {

// A position in the text being read. Every read function skips white space
// before its token, returns false when the text there does not read, and
// leaves the position after what it read.
class Cursor {
 public:
  explicit Cursor(std::string_view text, ReadingRules rules = ReadingRules::notation) : text_(text), rules_(rules) {}
  void skipSpace();
  // Reads the punctuation character c.
  bool symbol(char c);
  // Reads the word w, which must not run on into further letters or digits.
  bool word(std::string_view w);
  bool quotedText(std::string& out);
  bool decimalInteger(int64_t& out);
  bool notationInteger(int64_t& out);
  bool integerDigits(IntegerDigits& out);
  // True when the rest of the text is empty or a single line feed.
  bool atAcceptedEnd() const;
  // How far reading has come: the offset of the first byte not yet read.
  std::size_t position() const { return pos_; }

 private:
  bool isSpace(char c) const;
  // After a backslash at pos inside a text: skips a gap (white space and
  // the closing backslash) when the rules allow one.
  bool skipGap(std::size_t& pos) const;

  std::string_view text_;
  ReadingRules rules_;
  std::size_t pos_ = 0;
};

template <class T>
struct Reader;

template <class T>
bool readElement(Cursor& c, T& out) {
  return Reader<T>::read(c, out);
}

template <>
struct Reader<std::string> {
  static bool read(Cursor& c, std::string& out) { return c.quotedText(out); }
  static std::string typeName() { return "[Char]"; }
};
template <>
struct Reader<int64_t> {
  static bool read(Cursor& c, int64_t& out) { return c.notationInteger(out); }
  static std::string typeName() { return "Int"; }
};
template <>
struct Reader<IntegerDigits> {
  static bool read(Cursor& c, IntegerDigits& out) { return c.integerDigits(out); }
  static std::string typeName() { return "Integer"; }
};

// A type name used as the argument of another: parenthesised when it is an
// application such as "Maybe Int".
std::string argumentTypeName(const std::string& name);

template <class T>
bool readList(Cursor& c, std::vector<T>& out) {
  out.clear();
  if (!c.symbol('[')) return false;
  if (c.symbol(']')) return true;
  do {
    T element{};
    if (!readElement(c, element)) return false;
    out.push_back(std::move(element));
  } while (c.symbol(','));
  return c.symbol(']');
}

template <class T>
struct Reader<std::vector<T>> {
  static bool read(Cursor& c, std::vector<T>& out) { return readList(c, out); }
  static std::string typeName() { return "[" + Reader<T>::typeName() + "]"; }
};
template <class T>
struct Reader<std::optional<T>> {
  static bool read(Cursor& c, std::optional<T>& out) {
    if (c.word("Nothing")) {
      out.reset();
      return true;
    }
    if (!c.word("Just")) return false;
    T value{};
    if (!readElement(c, value)) return false;
    out = std::move(value);
    return true;
  }
  static std::string typeName() { return "Maybe " + argumentTypeName(Reader<T>::typeName()); }
};
template <class A, class B>
struct Reader<std::pair<A, B>> {
  static bool read(Cursor& c, std::pair<A, B>& out) {
    return c.symbol('(') && readElement(c, out.first) && c.symbol(',') && readElement(c, out.second) &&
           c.symbol(')');
  }
  static std::string typeName() { return "(" + Reader<A>::typeName() + "," + Reader<B>::typeName() + ")"; }
};
template <class A, class B, class C>
struct Reader<std::tuple<A, B, C>> {
  static bool read(Cursor& c, std::tuple<A, B, C>& out) {
    return c.symbol('(') && readElement(c, std::get<0>(out)) && c.symbol(',') &&
           readElement(c, std::get<1>(out)) && c.symbol(',') && readElement(c, std::get<2>(out)) &&
           c.symbol(')');
  }
  static std::string typeName() {
    return "(" + Reader<A>::typeName() + "," + Reader<B>::typeName() + "," + Reader<C>::typeName() + ")";
  }
};
template <class K, class V>
struct Reader<std::map<K, V>> {
  static bool read(Cursor& c, std::map<K, V>& out) {
    std::vector<std::pair<K, V>> pairs;
    if (!c.word("fromList") || !readList(c, pairs)) return false;
    out.clear();
    for (auto& [k, v] : pairs) out.insert_or_assign(std::move(k), std::move(v));  // the last value counts
    return true;
  }
  static std::string typeName() {
    return "Map " + argumentTypeName(Reader<K>::typeName()) + " " + argumentTypeName(Reader<V>::typeName());
  }
};

template <class T>
bool readTopLevel(Cursor& c, T& out) {
  if constexpr (std::is_same_v<T, int64_t>) {
    return c.decimalInteger(out);
  } else {
    return Reader<T>::read(c, out);
  }
}

[[noreturn]] void failRead(std::string_view text, const std::string& typeName);

}  // namespace notation_detail

// The value when the whole text reads as one value of type T (see the top of
// this file), else nothing. Never fails. Readable types: std::string,
// int64_t, IntegerDigits, std::vector, std::pair, std::tuple of three, std::optional and
// std::map of readable types.
template <class T>
std::optional<T> read_or_nothing(std::string_view text, ReadingRules rules = ReadingRules::notation) {
  notation_detail::Cursor c(text, rules);
  T value{};
  if (!notation_detail::readTopLevel(c, value) || !c.atAcceptedEnd()) return std::nullopt;
  return value;
}

// As read_or_nothing, but a text that does not read fails with InternalError
// "read_e error: for type " + printed ("<text>",Nothing) + ": Maybe " + the
// type's name ("Int", "[Char]", "[(Int,[Char])]", "Map [Char] [Char]" ...).
template <class T>
T read_e(std::string_view text) {
  auto value = read_or_nothing<T>(text);
  if (!value) notation_detail::failRead(text, notation_detail::Reader<T>::typeName());
  return std::move(*value);
}

// The name read_e gives type T in its failure text.
template <class T>
std::string notationTypeName() {
  return notation_detail::Reader<T>::typeName();
}

// A whole text holding one integer in the notation's full syntax (decimal,
// 0x hexadecimal, 0o octal), with the same acceptance rule.
std::optional<int64_t> readNotationInteger(std::string_view text);

}  // namespace tarnwick
