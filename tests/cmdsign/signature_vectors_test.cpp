// Wycheproof's Ed25519 and ECDSA P-256 (r||s) verification vectors: exactly
// the valid signatures are accepted.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmdsign/read_file.hpp"
#include "cmdsign/signature.hpp"
#include "cmdsign/test_signer.hpp"
#include "core/encoding.hpp"

namespace pontis::cmdsign {
namespace {

// Decodes a hex field from the vector file; value() throws on bad hex, which fails the test.
std::string hex(const nlohmann::json& v) { return core::hexDecode(v.get<std::string>()).value(); }

// Pins each group's public key, read from keyMember, under alg, and checks every test's verdict
// against its "result". The counts must add up to the file's numberOfTests, so a skipped group or
// test is caught. Both valid and invalid vectors must appear.
void runVectors(const char* file, const char* alg, const char* keyMember) {
  const auto doc = nlohmann::json::parse(testing::readFile(std::string(PONTIS_VECTORS_DIR "/") + file));
  int valid = 0, invalid = 0;
  for (const auto& group : doc["testGroups"]) {
    const PinnedKey key{alg, hex(group["publicKey"][keyMember])};
    for (const auto& t : group["tests"]) {
      const std::string result = t["result"];
      ASSERT_NE(result, "acceptable") << "tcId " << t["tcId"];  // none expected: each must be decided
      const bool want = result == "valid";
      EXPECT_EQ(verifySig(key, hex(t["msg"]), hex(t["sig"])), want)
          << file << " tcId " << t["tcId"] << " (" << t["comment"].get<std::string>() << ")";
      // The conditional yields an lvalue, so ++ increments whichever counter it picks.
      ++(want ? valid : invalid);
    }
  }
  EXPECT_EQ(valid + invalid, doc["numberOfTests"].get<int>());
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

TEST(SignatureVectors, Ed25519) { runVectors("ed25519_test.json", "ed25519", "pk"); }

TEST(SignatureVectors, EcdsaP256Sha256P1363) {
  // The P1363 file gives signatures as r||s, the raw 64-byte form verifySig takes for es256, and
  // each key as an uncompressed point.
  runVectors("ecdsa_secp256r1_sha256_p1363_test.json", "es256", "uncompressed");
}

TEST(SignatureVectors, Es256KeysMustBeUncompressedPointsOnTheCurve) {
  const auto k = testing::TestKey::es256();
  const std::string msg = "message";
  const std::string sig = k.sign(msg);
  ASSERT_TRUE(verifyEs256(k.pinned().pub, msg, sig));

  // An off-curve copy and a hybrid-prefixed copy of a valid point must both be refused, as must a
  // short key and an all-zero one.
  std::string offCurve = k.pinned().pub;
  offCurve[64] = static_cast<char>(offCurve[64] ^ 1);
  std::string hybrid = k.pinned().pub;  // 0x06/0x07: the same point in the hybrid form
  hybrid[0] = static_cast<char>((static_cast<unsigned char>(hybrid[64]) & 1) ? 0x07 : 0x06);
  for (const auto& pub : {offCurve, hybrid, k.pinned().pub.substr(0, 64), std::string(65, '\0')}) {
    EXPECT_FALSE(verifyEs256(pub, msg, sig));
  }
  EXPECT_FALSE(verifySig(PinnedKey{"ES256", k.pinned().pub}, msg, sig));
  EXPECT_FALSE(verifySig(PinnedKey{"ed25519", k.pinned().pub}, msg, sig));
}

TEST(SignatureVectors, WrongLengthsNeverVerify) {
  const auto ed = testing::TestKey::ed25519();
  const auto p256 = testing::TestKey::es256();
  const std::string msg = "message";
  for (const auto* k : {&ed, &p256}) {
    const std::string sig = k->sign(msg);
    ASSERT_TRUE(verifySig(k->pinned(), msg, sig));
    // A signature or key of the wrong length fails for both algorithms.
    EXPECT_FALSE(verifySig(k->pinned(), msg, sig.substr(0, 63)));
    EXPECT_FALSE(verifySig(k->pinned(), msg, sig + '\0'));
    EXPECT_FALSE(verifySig(k->pinned(), msg, '\0' + sig));
    EXPECT_FALSE(verifySig(PinnedKey{k->pinned().alg, k->pinned().pub + '\0'}, msg, sig));
  }
}

}  // namespace
}  // namespace pontis::cmdsign
