// An operator public key as the configuration pins it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace pontis::cmdsign {

struct PinnedKey {
  std::string alg;  // "ed25519" or "es256"
  std::string pub;  // 32 raw bytes, or a 65-byte uncompressed P-256 point
};

// "alg:base64" or bare base64 (an Ed25519 key). Only the length is checked
// here; an ES256 key off the curve is kept and simply never verifies.
core::Result<PinnedKey> decodePinnedKey(std::string_view text);

}  // namespace pontis::cmdsign
