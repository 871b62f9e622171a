// Feeds arbitrary server answers to the response reader over an in-memory
// connection. The first byte picks the rule set and the method; the rest is
// cut into pieces at every 0xFF byte so that reads cross piece boundaries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Brelm/HttpLowlevel/Message.h"
#include "Util/Uri.h"

namespace {

std::vector<std::string> pieces(const uint8_t* data, size_t size) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF) out.emplace_back();
    else out.back() += static_cast<char>(data[i]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  tarnwick::MemoryConn conn(pieces(data + 1, size - 1));
  tarnwick::CapturingConsole console;
  tarnwick::Request request{(mode & 2) ? "HEAD" : "POST", *tarnwick::parseAbsoluteUri("http://h/p"), {}, "body"};
  const auto variant = (mode & 1) ? tarnwick::HttpVariant::PlainRules : tarnwick::HttpVariant::TlsRules;
  tarnwick::sendHTTP(conn, request, variant, console);
  return 0;
}
