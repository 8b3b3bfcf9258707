/*
 * Tests decodePinnedKey, which parses "alg:base64" text into a PinnedKey, and lookups in
 * MapKeyring. Text without a colon is read as an Ed25519 key. Ed25519 keys must be 32 bytes and
 * ES256 keys 65, and algorithm names are matched case-sensitively.
 */
#include "cmdsign/pinned_key.hpp"

#include <gtest/gtest.h>

#include "cmdsign/keyring.hpp"
#include "crypto/base64.hpp"

namespace pontis::cmdsign {
namespace {

TEST(DecodePinnedKey, AlgorithmPrefixAndLength) {
  const std::string b32 = crypto::base64Encode(std::string(32, '\x01'));
  const std::string b65 = crypto::base64Encode("\x04" + std::string(64, '\x02'));  // not on the curve: still decodes
  const std::string b64 = crypto::base64Encode(std::string(64, '\x04'));
  struct Case {
    std::string in, alg, err;
  } cases[] = {
      {b32, "ed25519", ""},
      {"ed25519:" + b32, "ed25519", ""},
      {"es256:" + b65, "es256", ""},
      {"es256:" + b64, "", "cmdsign: es256 key must be a 65-byte uncompressed point, got 64"},
      {"es256:" + b32, "", "cmdsign: es256 key must be a 65-byte uncompressed point, got 32"},
      {"ed25519:" + b65, "", "cmdsign: ed25519 key must be 32 bytes, got 65"},
      {"", "", "cmdsign: ed25519 key must be 32 bytes, got 0"},
      {"rsa:" + b32, "", "cmdsign: unknown algorithm \"rsa\""},
      {"ES256:" + b65, "", "cmdsign: unknown algorithm \"ES256\""},
      {"we\"ird:" + b32, "", "cmdsign: unknown algorithm \"we\\\"ird\""},
      {":" + b32, "", "cmdsign: unknown algorithm \"\""},
      // The key is decoded before the algorithm is looked at.
      {"rsa:!!", "", "cmdsign: decode pinned key: illegal base64 data at input byte 0"},
      {"es256:" + b65 + ":x", "", "cmdsign: decode pinned key: illegal base64 data at input byte 88"},
  };
  // A decoded key must base64-encode back to the text after the first colon. When there is no
  // colon, find returns npos, npos+1 wraps to 0 and the whole string is compared. In the last case
  // the 65-byte key encodes to 88 characters, so the base64 text runs on into ":x" and fails at
  // byte 88.
  for (const auto& c : cases) {
    auto got = decodePinnedKey(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(got->alg, c.alg) << c.in;
      EXPECT_EQ(crypto::base64Encode(got->pub), c.in.substr(c.in.find(':') + 1)) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err) << c.in;
    }
  }
}

// lookup fails for an entry whose key bytes are empty, for an id that differs only in case, and
// for the empty id.
TEST(MapKeyring, FindsOnlyEntriesThatHoldAKey) {
  const MapKeyring ring({{"a", {"ed25519", std::string(32, 'k')}}, {"empty", {"ed25519", ""}}});
  ASSERT_TRUE(ring.lookup("a"));
  EXPECT_EQ(ring.lookup("a")->pub, std::string(32, 'k'));
  EXPECT_FALSE(ring.lookup("empty"));
  EXPECT_FALSE(ring.lookup("A"));
  EXPECT_FALSE(ring.lookup(""));
}

}  // namespace
}  // namespace pontis::cmdsign
