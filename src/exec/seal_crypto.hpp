// The primitives under sealed secrets, exposed so that published test vectors
// run through exactly the code that opens envelopes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

// OpenSSL's own name for its key type, declared here as its headers do.
typedef struct evp_pkey_st EVP_PKEY;  // NOLINT(readability-identifier-naming)

namespace pontis::exec::crypto {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const;
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A fresh P-256 key pair from the system's generator.
core::Result<Pkey> generateP256();
// A P-256 private key from its 32-byte big-endian scalar (public half derived).
core::Result<Pkey> p256FromScalar(std::string_view scalar);
// The 65-byte uncompressed point 0x04‖X‖Y of a key.
core::Result<std::string> p256PublicPoint(const Pkey& key);
// A peer key from a 65-byte uncompressed point; fails for any other form or a
// point not on the curve.
core::Result<Pkey> p256FromPoint(std::string_view point);
// The X coordinate of priv × peer (32 bytes).
core::Result<std::string> ecdhP256(const Pkey& priv, const Pkey& peer);

// HKDF-SHA-256; an empty salt means none (the RFC's zeros).
core::Result<std::string> hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, size_t n);

// AES-256-GCM with a 12-byte nonce and the 16-byte tag after the ciphertext.
core::Result<std::string> aesGcmSeal(std::string_view key, std::string_view iv, std::string_view plain,
                                     std::string_view aad);
core::Result<std::string> aesGcmOpen(std::string_view key, std::string_view iv, std::string_view sealed,
                                     std::string_view aad);

}  // namespace pontis::exec::crypto
