// Keys and signatures of the wrong shape never verify, whatever the algorithm.
#include <gtest/gtest.h>

#include "cmdsign/signature.hpp"
#include "cmdsign/test_signer.hpp"
#include "crypto/signature.hpp"

namespace pontis::cmdsign {
namespace {

TEST(SignatureShapes, Es256KeysMustBeUncompressedPointsOnTheCurve) {
  const auto k = testing::TestKey::es256();
  const std::string msg = "message";
  const std::string sig = k.sign(msg);
  ASSERT_TRUE(crypto::verifyEs256(k.pinned().pub, msg, sig));

  // Flipping the low bit of the last byte moves the point off the curve. Swapping the prefix for
  // 0x06 or 0x07, chosen from that byte's parity, gives the same point in a form that must still
  // be refused.
  std::string offCurve = k.pinned().pub;
  offCurve[64] = static_cast<char>(offCurve[64] ^ 1);
  std::string hybrid = k.pinned().pub;  // 0x06/0x07: the same point in the hybrid form
  hybrid[0] = static_cast<char>((static_cast<unsigned char>(hybrid[64]) & 1) ? 0x07 : 0x06);
  for (const auto& pub : {offCurve, hybrid, k.pinned().pub.substr(0, 64), std::string(65, '\0')}) {
    EXPECT_FALSE(crypto::verifyEs256(pub, msg, sig));
  }
  // Algorithm names match exactly, so "ES256" fails, and a P-256 key filed under ed25519 fails as
  // well.
  EXPECT_FALSE(verifySig(PinnedKey{"ES256", k.pinned().pub}, msg, sig));
  EXPECT_FALSE(verifySig(PinnedKey{"ed25519", k.pinned().pub}, msg, sig));
}

TEST(SignatureShapes, WrongLengthsNeverVerify) {
  const auto ed = testing::TestKey::ed25519();
  const auto p256 = testing::TestKey::es256();
  const std::string msg = "message";
  for (const auto* k : {&ed, &p256}) {
    const std::string sig = k->sign(msg);
    ASSERT_TRUE(verifySig(k->pinned(), msg, sig));
    // Both algorithms use 64-byte signatures, so 63 or 65 bytes fail, and so does a key one byte
    // too long.
    EXPECT_FALSE(verifySig(k->pinned(), msg, sig.substr(0, 63)));
    EXPECT_FALSE(verifySig(k->pinned(), msg, sig + '\0'));
    EXPECT_FALSE(verifySig(k->pinned(), msg, '\0' + sig));
    EXPECT_FALSE(verifySig(PinnedKey{k->pinned().alg, k->pinned().pub + '\0'}, msg, sig));
  }
}

}  // namespace
}  // namespace pontis::cmdsign
