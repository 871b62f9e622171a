// Feeds arbitrary bytes to the JSON reader. Whatever it reads must be
// written, read again to the same value (numbers that are no integer to the
// same double), and writing is stable from the second round on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Util/Json.h"

namespace {

using tarnwick::JsonValue;

bool sameValue(const JsonValue& a, const JsonValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonValue::Kind::Null:
      return true;
    case JsonValue::Kind::Bool:
      return a.asBool() == b.asBool();
    case JsonValue::Kind::Number:
      return a.asDouble() == b.asDouble();
    case JsonValue::Kind::String:
      return a.asString() == b.asString();
    case JsonValue::Kind::Array: {
      const JsonValue::Array& x = a.asArray();
      const JsonValue::Array& y = b.asArray();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!sameValue(x[i], y[i])) return false;
      return true;
    }
    case JsonValue::Kind::Object: {
      const JsonValue::Object& x = a.asObject();
      const JsonValue::Object& y = b.asObject();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].first != y[i].first || !sameValue(x[i].second, y[i].second)) return false;
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  JsonValue value;
  try {
    value = readJson(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const JsonParseError&) {
    return 0;
  }
  const std::string once = writeJson(value);
  JsonValue again;
  try {
    again = readJson(once);
  } catch (const JsonParseError&) {
    std::abort();  // the writer wrote a text that its reader refuses
  }
  if (!sameValue(value, again)) std::abort();
  const std::string twice = writeJson(again);
  if (writeJson(readJson(twice)) != twice) std::abort();
  return 0;
}
