// Form decoding of browser bodies and query strings: never crashes, and
// encoding the decoded parameters decodes back to the same parameters.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Util/Form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tarnwick::FormParams params = tarnwick::formDecode(text);
  if (tarnwick::formDecode(tarnwick::formEncode(params)) != params) std::abort();
  return 0;
}
