/*
 * Checks the hashing and comparison primitives against known answers. SHA-256 is hashed both whole
 * and in pieces, PBKDF2 with HMAC-SHA-256 is run over a JSON file of published test vectors, and
 * constantTimeEqual compares byte strings that may contain NUL.
 */
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "crypto/compare.hpp"
#include "crypto/pbkdf2.hpp"
#include "crypto/sha256.hpp"
#include "crypto/vector_file.hpp"

namespace pontis::crypto {
namespace {

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string long56 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(sha256Hex(long56), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

  Sha256 h;
  // Feeding the 56-byte string five bytes at a time, with a short last piece, must match the
  // one-shot digest; at 56 bytes the padding also spills into a second 64-byte block.
  for (size_t i = 0; i < long56.size(); i += 5) h.update(std::string_view(long56).substr(i, 5));
  EXPECT_EQ(h.finish(), sha256(long56));
  // The hasher starts over after a digest: reusing it must not mix in old input.
  h.update("abc");
  EXPECT_EQ(core::hexEncode(digestBytes(h.finish())), sha256Hex("abc"));
}

TEST(Pbkdf2, MatchesPublishedVectors) {
  const auto doc = testing::vectorFile("pbkdf2_hmacsha256_test.json");
  int checked = 0;
  // Every test in every group is run, and the total must equal numberOfTests, so a group cannot be
  // skipped unnoticed.
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      auto dk = pbkdf2HmacSha256(testing::hexMember(t["password"]), testing::hexMember(t["salt"]),
                                 t["iterationCount"].get<int>(), t["dkLen"].get<size_t>());
      ASSERT_TRUE(dk) << t["tcId"];
      EXPECT_EQ(core::hexEncode(*dk), t["dk"].get<std::string>()) << "tcId " << t["tcId"];
      ++checked;
    }
  }
  EXPECT_EQ(checked, doc["numberOfTests"].get<int>());
}

TEST(Pbkdf2, RefusesParametersOutOfRange) {
  // Zero iterations, zero output length and more than 1024 bytes are refused; 1024 itself is
  // allowed, even with an empty password and salt.
  EXPECT_FALSE(pbkdf2HmacSha256("pw", "salt", 0, 32));
  EXPECT_FALSE(pbkdf2HmacSha256("pw", "salt", 1, 0));
  EXPECT_FALSE(pbkdf2HmacSha256("pw", "salt", 1, 1025));
  EXPECT_EQ(pbkdf2HmacSha256("", "", 1, 1024).value().size(), 1024u);
}

TEST(ConstantTimeEqual, EqualOnlyForTheSameBytes) {
  // The embedded NUL requires comparing by length, not as C strings; each other string differs by
  // one byte, by length or by both, and is checked in both argument orders.
  const std::string secret("s\0cret", 6);
  EXPECT_TRUE(constantTimeEqual(secret, std::string("s\0cret", 6)));
  EXPECT_TRUE(constantTimeEqual("", ""));
  for (const std::string& other :
       {std::string("s\0creT", 6), std::string("s"), std::string("s\0cret\0", 7), std::string()}) {
    EXPECT_FALSE(constantTimeEqual(secret, other)) << other.size();
    EXPECT_FALSE(constantTimeEqual(other, secret)) << other.size();
  }
}

}  // namespace
}  // namespace pontis::crypto
