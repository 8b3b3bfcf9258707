// The signature check proper, by the pinned key's algorithm.
#pragma once

#include <string_view>

#include "cmdsign/pinned_key.hpp"

namespace pontis::cmdsign {

// Plain Ed25519 over message.
bool verifyEd25519(std::string_view pub, std::string_view message, std::string_view sig);
// ECDSA P-256 over SHA-256(message); sig is r||s, 32 bytes each, and pub an
// uncompressed point that must lie on the curve.
bool verifyEs256(std::string_view pub, std::string_view message, std::string_view sig);
// By key.alg ("ed25519" or "es256", exactly); any other algorithm fails.
bool verifySig(const PinnedKey& key, std::string_view message, std::string_view sig);

}  // namespace pontis::cmdsign
