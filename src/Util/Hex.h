// Bytes written as lower-case hexadecimal digits, two per byte.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

std::string hex_lower(std::string_view bytes);

}  // namespace tarnwick
