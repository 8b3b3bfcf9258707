/*
 * Checks that secureRandomBytes gives the asked length and differs between two calls, that
 * secureRandomHex(16) gives 32 lowercase hex digits, and that zero bytes yield an empty string.
 */
#include "crypto/random.hpp"

#include <gtest/gtest.h>

namespace pontis::crypto {
namespace {

TEST(SecureRandom, FreshBytesOfTheAskedLength) {
  auto a = secureRandomBytes(32), b = secureRandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  auto hex = secureRandomHex(16);
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->size(), 32u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(secureRandomBytes(0).value(), "");
}

}  // namespace
}  // namespace pontis::crypto
