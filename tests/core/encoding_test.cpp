#include "core/encoding.hpp"

#include <gtest/gtest.h>

namespace pontis::core {
namespace {

TEST(Base64, RoundTripsAndRejectsMalformedText) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(*base64_decode(base64_encode(s)), s);
    EXPECT_EQ(*base64url_decode(base64url_encode_raw(s)), s);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64url_encode_raw("\xfb\xff"), "-_8");
  for (const char* bad : {"Zm8", "Zm9v!", "Z===", "Zm9=", "Zg=a"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Hex, RoundTripsAndRejectsOddOrNonHex) {
  EXPECT_EQ(hex_encode("\x01\xab"), "01ab");
  EXPECT_EQ(*hex_decode("01AB"), "\x01\xab");
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Query, EncodesWithSortedKeysAndFormEscaping) {
  QueryValues q = parse_query("token=a+b&EIO=3&transport=polling&x=%2F%3F");
  q["EIO"] = {"4"};
  q["transport"] = {"websocket"};
  EXPECT_EQ(encode_query(q), "EIO=4&token=a+b&transport=websocket&x=%2F%3F");
  EXPECT_EQ(query_escape("a b&c=d~é"), "a+b%26c%3Dd~%C3%A9");
  EXPECT_EQ(userinfo_escape("us:er@x y"), "us%3Aer%40x%20y");
  EXPECT_FALSE(query_unescape("%4"));
  EXPECT_FALSE(query_unescape("%zz"));
}

}  // namespace
}  // namespace pontis::core
