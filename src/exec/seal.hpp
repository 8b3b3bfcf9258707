// The session's sealing key: secrets reach this computer encrypted to it
// (ECDH P-256 → HKDF-SHA-256 → AES-256-GCM, the session id as associated data).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "exec/seal_crypto.hpp"

namespace pontis::exec {

inline constexpr std::string_view kSealInfo = "pontis-secret-v1";
inline constexpr const char* kSealNoKey = "seal: no key";
inline constexpr const char* kSealMalformed = "seal: malformed envelope";
inline constexpr const char* kSealDecryptFailed = "seal: decryption failed";
inline constexpr const char* kSealBadText = "seal: secret text too long or not valid UTF-8";
inline constexpr size_t kSecretTextMax = 4096;

// A sealed value as it travels: standard base64 of the sender's ephemeral
// point, the nonce, and the ciphertext with its tag.
struct Sealed {
  std::string epk, iv, ct;
};

class SealKey {
 public:
  // A fresh key pair (newSealKey).
  static core::Result<SealKey> generate();
  // A key with a known private scalar (32 bytes), for published test vectors.
  static core::Result<SealKey> fromScalar(std::string_view scalar);

  // Standard base64 of the 65-byte uncompressed public point (publicB64).
  const std::string& publicB64() const { return publicB64_; }
  const std::string& publicPoint() const { return publicPoint_; }

  core::Result<std::string> open(const Sealed& sealed, std::string_view aad) const;

 private:
  SealKey() = default;
  std::shared_ptr<const crypto::Pkey> priv_;
  std::string publicPoint_, publicB64_;
};

// `open` through a key that may be absent ("seal: no key").
core::Result<std::string> openSealed(const SealKey* key, const Sealed& sealed, std::string_view aad);
// A single secret: at most 4096 bytes of valid UTF-8.
core::Result<std::string> openSecretText(const SealKey* key, const Sealed& sealed, std::string_view aad);

// What a sender does: a fresh ephemeral key, a random nonce, encrypted to the
// given 65-byte point. Used by tests, benchmarks and fuzz seeds.
core::Result<Sealed> sealTo(std::string_view publicPoint, std::string_view plain, std::string_view aad);

}  // namespace pontis::exec
