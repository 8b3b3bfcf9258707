/*
 * Draws random bytes from OpenSSL's RAND_bytes and offers them raw or as hex.
 */
#include "crypto/random.hpp"

#include <openssl/rand.h>

#include <climits>

#include "core/encoding.hpp"

namespace pontis::crypto {

core::Result<std::string> secureRandomBytes(size_t n) {
  // RAND_bytes takes an int count, so larger requests are refused.
  if (n > INT_MAX) return core::fail("random: request too large");
  std::string out(n, '\0');
  // n = 0 skips the generator and answers an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return core::fail("random: the system's generator failed");
  }
  return out;
}

core::Result<std::string> secureRandomHex(size_t n) {
  auto raw = secureRandomBytes(n);
  if (!raw) return std::unexpected(raw.error());
  return core::hexEncode(*raw);
}

}  // namespace pontis::crypto
