// Comparing a value the browser sent with a secret the proxy holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// True when the given value is present and equals the expected secret. An
// empty expected secret matches nothing (a game status that holds no form
// token must not let an empty one pass). Equal lengths are compared in
// constant time (CRYPTO_memcmp); the length is not secret.
bool secretMatches(const std::optional<std::string>& given, std::string_view expected);

}  // namespace tarnwick
