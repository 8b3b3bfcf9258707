// Signature checks against a raw public key. Each refuses, rather than
// fails, on a key or signature of the wrong shape.
#pragma once

#include <string_view>

namespace pontis::crypto {

// Plain Ed25519 over message; pub 32 bytes, sig 64.
bool verifyEd25519(std::string_view pub, std::string_view message, std::string_view sig);
// ECDSA P-256 over SHA-256(message); sig is r||s, 32 bytes each, and pub an
// uncompressed point that must lie on the curve.
bool verifyEs256(std::string_view pub, std::string_view message, std::string_view sig);

}  // namespace pontis::crypto
