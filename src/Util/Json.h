// JSON values with their reader and compact writer. The value model keeps
// member order, duplicate members and the exact text of numbers read from
// JSON text.
#pragma once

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
  // A number exactly as written in JSON text (validated by the reader).
  static JsonValue numberFromText(std::string exactText);
  // A number holding the exact value of a finite double.
  static JsonValue number(double d);
  static JsonValue string(std::string bytes);
  static JsonValue array(Array elements);
  static JsonValue object(Object members);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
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

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  bool numberIsDouble_ = false;
  double double_ = 0;
  std::string text_;  // string bytes, or the number's text
  Array array_;
  Object object_;
};

// Reads a JSON text whose top-level value is an object or array, starting at
// its first byte (no leading blank); blanks may follow the closing bracket.
// Fails with a std::runtime_error whose text describes the problem; nesting
// deeper than kJsonMaxDepth fails too.
inline constexpr int kJsonMaxDepth = 512;
JsonValue readJson(std::string_view text);

// Compact writer: no blanks; a top-level value that is neither object nor
// array is written inside a one-element array.
std::string writeJson(const JsonValue& value);

}  // namespace tarnwick
