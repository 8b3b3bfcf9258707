/*
 * Unequal lengths answer false at once; equal lengths go to CRYPTO_memcmp.
 */
#include "crypto/compare.hpp"

#include <openssl/crypto.h>

namespace pontis::crypto {

bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pontis::crypto
