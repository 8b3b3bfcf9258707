#include "core/raw_json.hpp"

#include <gtest/gtest.h>

namespace pontis::core {
namespace {

TEST(SplitArray, KeepsTheExactBytesOfEachElement) {
  auto e = splitArray(R"( [ "a\"b" , {"k" : [1, -2.5e3, true, null]},"", [] ] )");
  ASSERT_TRUE(e) << e.error().message();
  ASSERT_EQ(e->size(), 4u);
  EXPECT_EQ((*e)[0], R"("a\"b")");
  EXPECT_EQ((*e)[1], R"({"k" : [1, -2.5e3, true, null]})");
  EXPECT_EQ((*e)[2], R"("")");
  EXPECT_EQ((*e)[3], "[]");
}

TEST(SplitArray, RefusesInvalidJsonLikeGo) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"(12["a"])", "invalid character '[' after top-level value"},
      {"[01]", "invalid character '1' after array element"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"({"a":1})", "json: cannot unmarshal object into Go value of type []json.RawMessage"},
      {"7", "json: cannot unmarshal number into Go value of type []json.RawMessage"},
      {R"(["\x"])", "invalid character 'x' in string escape code"},
      {"[tru]", "invalid character ']' in literal true (expecting 'e')"},
      {"[\"a", "unexpected end of JSON input"},
      {"[{\"a\" 1}]", "invalid character '1' after object key"},
  };
  for (const auto& c : cases) {
    auto e = splitArray(c.in);
    ASSERT_FALSE(e) << c.in;
    EXPECT_EQ(e.error().message(), c.err) << c.in;
  }
  EXPECT_FALSE(splitArray(std::string(20000, '[')));
}

TEST(ObjectMember, FindsTheRawBytesOfOneMember) {
  const std::string_view doc = R"({"Message":1, "message" : {"b":1.50,"a":[ ]} ,"x":"message","message2":0})";
  EXPECT_EQ(objectMember(doc, "message").value_or("?"), R"({"b":1.50,"a":[ ]})");
  EXPECT_EQ(objectMember(R"({"MESSAGE":"m"})", "message").value_or("?"), R"("m")");
  EXPECT_EQ(objectMember(R"({"message":1,"message":2})", "message").value_or("?"), "2");
  EXPECT_FALSE(objectMember(R"({"other":1})", "message"));
  EXPECT_FALSE(objectMember(R"([{"message":1}])", "message"));
  EXPECT_FALSE(objectMember(R"({"message":1)", "message"));
}

}  // namespace
}  // namespace pontis::core
