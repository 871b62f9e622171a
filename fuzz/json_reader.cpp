// Feeds arbitrary bytes to the JSON reader. Whatever it reads must be
// written and read again, and writing is stable from the second round on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Util/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  JsonValue value;
  try {
    value = readJson(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const JsonParseError&) {
    return 0;
  }
  const std::string once = writeJson(value);
  const std::string twice = writeJson(readJson(once));  // must not throw
  if (writeJson(readJson(twice)) != twice) std::abort();
  return 0;
}
