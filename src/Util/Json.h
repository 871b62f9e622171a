// JSON values with their reader and compact writer. The value model keeps
// member order, duplicate members and the exact text of numbers read from
// JSON text.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

class JsonValue {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;

  JsonValue();  // null
  static JsonValue null();
  static JsonValue boolean(bool b);
  // A number exactly as written in JSON text. A text that is not a JSON
  // number fails with std::invalid_argument.
  static JsonValue numberFromText(std::string exactText);
  // A number holding the exact value of a finite double; infinity and NaN
  // have no JSON form and fail with std::invalid_argument.
  static JsonValue number(double d);
  static JsonValue string(std::string bytes);
  static JsonValue array(Array elements);
  static JsonValue object(Object members);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  // The accessors below fail with InternalConsistencyError when the value
  // is of another kind.
  bool asBool() const;
  // The nearest double to the number's exact value.
  double asDouble() const;
  // The number's text: as read, or the writer's form for a double.
  std::string numberText() const;
  const std::string& asString() const;
  const Array& asArray() const;
  const Object& asObject() const;
  // The value of the last member with that name (later members win, as in
  // Lua tables), or null pointer when there is none or this is no object.
  const JsonValue* member(std::string_view name) const;

  bool operator==(const JsonValue&) const = default;

  friend std::string jsonNumberText(const JsonValue& number);

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  bool numberIsDouble_ = false;
  double double_ = 0;
  std::string text_;  // string bytes, or the number's text
  Array array_;
  Object object_;
};

// A JSON text that cannot be read; what() names the problem and its byte
// offset.
class JsonParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a JSON text whose top-level value is an object or array, starting at
// its first byte (no leading blank); blanks (space, tab, LF, VT, FF, CR and
// the byte 0xA0) may stand between tokens and after the closing bracket.
// Strings keep their bytes; a \uXXXX escape (a surrogate pair combined)
// becomes the UTF-8 bytes of its code point. Numbers keep their text. Fails
// with JsonParseError; nesting deeper than kJsonMaxDepth fails too, and so
// does a number whose exponent has 10 or more digits.
inline constexpr int kJsonMaxDepth = 512;
JsonValue readJson(std::string_view text);

// The text read as JSON when its top-level value is an object; otherwise
// nothing, with `problem` set to what the reader found wrong (the what() of
// JsonParseError), or to `notObject` when the text is JSON but no object.
std::optional<JsonValue> readJsonObject(std::string_view text, std::string_view notObject, std::string& problem);

// Compact writer: no blanks; a top-level value that is neither object nor
// array is written inside a one-element array. Numbers: an integer value as
// its decimal digits; any other value as the shortest digits that read back
// as the same double, plain when 0.1 <= |x| < 1e7, else as d.ddde<N> (with
// more digits before the point when N would exceed the reader's largest
// exponent). Bytes above 127 are written unchanged. Whatever readJson reads,
// its written text reads back to the same value (numbers that are no integer
// to the same double). With JsonNumberForm::AsRead a number read from JSON
// text is written exactly as it was read (1.50 stays 1.50, 2e3 stays 2e3),
// for data handed back to its owner unchanged.
enum class JsonNumberForm { Normalised, AsRead };
std::string writeJson(const JsonValue& value, JsonNumberForm numbers = JsonNumberForm::Normalised);

// The writer's form of one number (as used inside writeJson).
std::string jsonNumberText(const JsonValue& number);

}  // namespace tarnwick
