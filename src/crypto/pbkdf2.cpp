/*
 * Derives a key of keyBytes bytes from a password and salt with PBKDF2-HMAC-SHA-256, using
 * OpenSSL's PKCS5_PBKDF2_HMAC.
 */
#include "crypto/pbkdf2.hpp"

#include <openssl/evp.h>

namespace pontis::crypto {

core::Result<std::string> pbkdf2HmacSha256(std::string_view password, std::string_view salt, int iterations,
                                           size_t keyBytes) {
  // Checked first, so zero iterations or a zero or oversized key length fail without calling
  // OpenSSL.
  if (iterations < 1 || keyBytes == 0 || keyBytes > 1024) return core::fail("pbkdf2: parameters out of range");
  std::string key(keyBytes, '\0');
  // OpenSSL wants a valid pointer even for an empty password or salt.
  static const char kEmpty = 0;
  const char* pw = password.empty() ? &kEmpty : password.data();
  const auto* s = reinterpret_cast<const unsigned char*>(salt.empty() ? &kEmpty : salt.data());
  // The key is written straight into the string of keyBytes zero bytes allocated above.
  if (PKCS5_PBKDF2_HMAC(pw, static_cast<int>(password.size()), s, static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(keyBytes), reinterpret_cast<unsigned char*>(key.data())) != 1) {
    return core::fail("pbkdf2: derivation failed");
  }
  return key;
}

}  // namespace pontis::crypto
