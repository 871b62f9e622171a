/*
 * Hashes a byte string in one OpenSSL call and returns only the bytes it reports as written, in
 * hex; failure throws std::runtime_error.
 */
#include "Util/Md5.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "Util/Hex.h"

namespace tarnwick {

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 digest failed");
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace tarnwick
