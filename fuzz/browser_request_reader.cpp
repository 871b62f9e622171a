// Feeds arbitrary bytes to the browser request reader over an in-memory
// connection, cut into pieces at every 0xFF byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Brelm/HttpLowlevel/BrowserRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF) pieces.emplace_back();
    else pieces.back() += static_cast<char>(data[i]);
  }
  tarnwick::MemoryConn conn(std::move(pieces));
  const tarnwick::RequestResult result = tarnwick::receiveHTTP(conn);
  if (const auto* request = std::get_if<tarnwick::Request>(&result)) {
    tarnwick::MemoryConn out("");
    tarnwick::writeHTTPresponse(out, tarnwick::Response{200, "", request->headers, request->body});
  }
  return 0;
}
