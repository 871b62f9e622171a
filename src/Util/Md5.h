// MD5 digests as lower-case hexadecimal text.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// The RFC 1321 digest of the bytes, as 32 lower-case hex digits.
std::string md5_hex(std::string_view bytes);

}  // namespace tarnwick
