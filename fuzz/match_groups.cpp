// Regular-expression matching over outside subjects (pages, cookies): the
// search always ends and group texts stay inside the subject.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Util/Regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kPatterns[] = {
      "PHPSESSID=([0-9a-z]+)", "(x*)", "^(a|ab)(c|bcd)?$", "<([a-z]+)[^>]*>(.*)</[a-z]+>", "([^&=]*)=?([^&]*)",
  };
  const std::string_view pattern = kPatterns[data[0] % std::size(kPatterns)];
  const std::string_view subject(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t total = 0;
  for (const auto& groups : tarnwick::match_groups(pattern, subject))
    for (const auto& g : groups) total += g.size();
  for (const auto& groups : tarnwick::match_groups_multiline(pattern, subject))
    for (const auto& g : groups) total += g.size();
  if (total > 2 * (subject.size() + 1) * 2) std::abort();
  return 0;
}
