// Wycheproof's Ed25519 and ECDSA P-256 (r||s) verification vectors: exactly
// the valid signatures are accepted.
#include <gtest/gtest.h>

#include "crypto/signature.hpp"
#include "crypto/vector_file.hpp"

namespace pontis::crypto {
namespace {

using Verify = bool (*)(std::string_view, std::string_view, std::string_view);

// Runs every test of a Wycheproof-format file through verify, with each group's public key read
// from keyMember, and expects acceptance exactly when the result is "valid". The totals must equal
// numberOfTests and include both outcomes, so a truncated or one-sided file fails.
void runVectors(const char* file, Verify verify, const char* keyMember) {
  const auto doc = testing::vectorFile(file);
  int valid = 0, invalid = 0;
  for (const auto& group : doc["testGroups"]) {
    const std::string pub = testing::hexMember(group["publicKey"][keyMember]);
    for (const auto& t : group["tests"]) {
      const std::string result = t["result"];
      ASSERT_NE(result, "acceptable") << "tcId " << t["tcId"];  // none expected: each must be decided
      const bool want = result == "valid";
      EXPECT_EQ(verify(pub, testing::hexMember(t["msg"]), testing::hexMember(t["sig"])), want)
          << file << " tcId " << t["tcId"] << " (" << t["comment"].get<std::string>() << ")";
      // Picks the tally by reference from the expected verdict and increments it.
      ++(want ? valid : invalid);
    }
  }
  EXPECT_EQ(valid + invalid, doc["numberOfTests"].get<int>());
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

// Ed25519 groups give the key under "pk"; the P-256 test below reads the "uncompressed" point
// encoding instead.
TEST(SignatureVectors, Ed25519) { runVectors("ed25519_test.json", verifyEd25519, "pk"); }

TEST(SignatureVectors, EcdsaP256Sha256P1363) {
  runVectors("ecdsa_secp256r1_sha256_p1363_test.json", verifyEs256, "uncompressed");
}

}  // namespace
}  // namespace pontis::crypto
