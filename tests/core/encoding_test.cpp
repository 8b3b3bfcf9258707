#include "core/encoding.hpp"

#include <gtest/gtest.h>

namespace pontis::core {
namespace {

TEST(Base64, RoundTripsAndRejectsMalformedText) {
  for (const std::string& s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(*base64Decode(base64Encode(s)), s);
    EXPECT_EQ(*base64urlDecode(base64urlEncodeRaw(s)), s);
  }
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64urlEncodeRaw("\xfb\xff"), "-_8");
  for (const char* bad : {"Zm8", "Zm9v!", "Z===", "Zm9=", "Zg=a"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(Hex, RoundTripsAndRejectsOddOrNonHex) {
  EXPECT_EQ(hexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(*hexDecode("01AB"), "\x01\xab");
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

TEST(Query, EncodesWithSortedKeysAndFormEscaping) {
  QueryValues q = parseQuery("token=a+b&EIO=3&transport=polling&x=%2F%3F");
  q["EIO"] = {"4"};
  q["transport"] = {"websocket"};
  EXPECT_EQ(encodeQuery(q), "EIO=4&token=a+b&transport=websocket&x=%2F%3F");
  EXPECT_EQ(queryEscape("a b&c=d~é"), "a+b%26c%3Dd~%C3%A9");
  EXPECT_EQ(userinfoEscape("us:er@x y"), "us%3Aer%40x%20y");
  EXPECT_FALSE(queryUnescape("%4"));
  EXPECT_FALSE(queryUnescape("%zz"));
}

}  // namespace
}  // namespace pontis::core
