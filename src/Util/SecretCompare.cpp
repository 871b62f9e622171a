/*
 * Rejects an absent value, an empty secret and unequal lengths first, since CRYPTO_memcmp reads
 * the same count from both buffers.
 */
#include "Util/SecretCompare.h"

#include <openssl/crypto.h>

namespace tarnwick {

bool secretMatches(const std::optional<std::string>& given, std::string_view expected) {
  if (!given || expected.empty() || given->size() != expected.size()) return false;
  return CRYPTO_memcmp(given->data(), expected.data(), expected.size()) == 0;
}

}  // namespace tarnwick
