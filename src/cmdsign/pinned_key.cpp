/*
 * Parses a configured key string into an algorithm name and raw public key bytes. For each known
 * algorithm it checks only the decoded byte length that algorithm requires.
 */
#include "cmdsign/pinned_key.hpp"

#include <fmt/format.h>

#include "cmdsign/envelope.hpp"
#include "core/text.hpp"
#include "crypto/base64.hpp"

namespace pontis::cmdsign {

core::Result<PinnedKey> decodePinnedKey(std::string_view text) {
  std::string_view alg = kDefaultAlg;
  std::string_view encoded = text;
  // Only the first colon splits, so "es256:AAAA" gives alg "es256". Text with no colon keeps
  // kDefaultAlg and is decoded whole.
  if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    alg = text.substr(0, colon);
    encoded = text.substr(colon + 1);
  }
  auto pub = crypto::base64Decode(encoded);
  if (!pub) return core::failWrap("cmdsign: decode pinned key", pub.error());
  if (alg == "es256") {
    if (pub->size() != 65)
      return core::fail(fmt::format("cmdsign: es256 key must be a 65-byte uncompressed point, got {}", pub->size()));
  } else if (alg == "ed25519") {
    if (pub->size() != 32)
      return core::fail(fmt::format("cmdsign: ed25519 key must be {} bytes, got {}", 32, pub->size()));
  } else {
    // Names are compared case-sensitively, so "ED25519" is refused here.
    return core::fail("cmdsign: unknown algorithm " + core::goQuote(alg));
  }
  return PinnedKey{std::string(alg), std::move(*pub)};
}

}  // namespace pontis::cmdsign
