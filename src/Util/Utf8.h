// UTF-8 encoding of code points, the one rule by which escapes that name a
// character beyond one byte become bytes.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick {

// Appends the UTF-8 bytes of a code point (at most 0x10FFFF).
void appendUtf8(std::string& out, uint32_t codePoint);

}  // namespace tarnwick
