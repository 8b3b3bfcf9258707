/*
 * Tests the hex, query-string and URL-escaping helpers. Hex decoding refuses odd lengths and
 * non-hex digits. Query strings are parsed, re-encoded with sorted keys and escaped with form
 * rules. Path segments and query values escape different character sets.
 */
#include "core/encoding.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace pontis::core {
namespace {

TEST(Hex, RoundTripsAndRejectsOddOrNonHex) {
  EXPECT_EQ(hexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(*hexDecode("01AB"), "\x01\xab");
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

TEST(Query, EncodesWithSortedKeysAndFormEscaping) {
  // Keys sort bytewise, so "EIO" comes before "token"; the escaped %2F%3F comes back out in the
  // same form.
  QueryValues q = parseQuery("token=a+b&EIO=3&transport=polling&x=%2F%3F");
  q["EIO"] = {"4"};
  q["transport"] = {"websocket"};
  EXPECT_EQ(encodeQuery(q), "EIO=4&token=a+b&transport=websocket&x=%2F%3F");
  // A space becomes '+', '~' stays as it is, and é is percent-encoded as its two UTF-8 bytes.
  EXPECT_EQ(queryEscape("a b&c=d~é"), "a+b%26c%3Dd~%C3%A9");
  // In userinfo a space becomes %20, not '+'.
  EXPECT_EQ(userinfoEscape("us:er@x y"), "us%3Aer%40x%20y");
  // A truncated or non-hex percent escape is refused.
  EXPECT_FALSE(queryUnescape("%4"));
  EXPECT_FALSE(queryUnescape("%zz"));
}

TEST(Escape, PathSegmentAndQueryValueAsGoDoes) {
  // A path segment keeps $&+:=@ but escapes '/', '?' and '#'; a query value escapes all of them.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      // text, path segment, query value
      {"abc-_.~09", "abc-_.~09", "abc-_.~09"},     {"../x", "..%2Fx", "..%2Fx"},
      {"a b?c#d", "a%20b%3Fc%23d", "a+b%3Fc%23d"}, {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"é;,", "%C3%A9%3B%2C", "%C3%A9%3B%2C"},
  };
  for (const auto& [text, path, query] : cases) {
    EXPECT_EQ(pathEscape(text), path) << text;
    EXPECT_EQ(queryEscape(text), query) << text;
  }
}

}  // namespace
}  // namespace pontis::core
