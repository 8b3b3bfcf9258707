// The canonical form of a signed payload: the bytes the signer hashed, however
// the JSON was laid out on the way here.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "crypto/sha256.hpp"

namespace pontis::cmdsign {

// The first JSON value of json without white space, object members sorted by
// key bytes (the last of duplicate keys kept), numbers exactly as written and
// strings re-encoded from their decoded text. Empty or blank input is "null".
core::Result<std::string> canonicalize(std::string_view json);

using Digest = crypto::Sha256Digest;

// SHA-256 of the canonical form.
core::Result<Digest> payloadDigest(std::string_view json);

}  // namespace pontis::cmdsign
