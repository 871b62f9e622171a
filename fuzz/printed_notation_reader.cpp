// Feeds arbitrary bytes to the printed-notation readers of a few shapes (and
// to the looser reading of parameter lists handed back by scripts).
// Whatever reads must print as plain ASCII and read back as the same value;
// and the bytes themselves, printed as a text, must read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "Util/PrintedNotation.h"

namespace {

template <class T>
void roundTrip(std::string_view text, tarnwick::ReadingRules rules = tarnwick::ReadingRules::notation) {
  const std::optional<T> value = tarnwick::read_or_nothing<T>(text, rules);
  if (!value) return;
  const std::string printed = tarnwick::printValue(*value);
  for (char c : printed)
    if (c < 32 || c > 126) std::abort();
  if (tarnwick::read_or_nothing<T>(printed) != value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<std::string>(text);
  roundTrip<int64_t>(text);
  roundTrip<std::vector<std::pair<std::string, std::optional<std::string>>>>(text);
  roundTrip<std::map<std::string, std::string>>(text);
  roundTrip<std::tuple<std::string, int64_t, std::vector<int64_t>>>(text);
  roundTrip<std::optional<std::optional<int64_t>>>(text);
  roundTrip<IntegerDigits>(text);
  roundTrip<std::vector<std::pair<IntegerDigits, int64_t>>>(text);
  roundTrip<std::vector<std::pair<std::string, std::string>>>(text, ReadingRules::requestParameters);
  if (read_or_nothing<std::string>(printValue(std::string(text))) != std::string(text)) std::abort();
  return 0;
}
