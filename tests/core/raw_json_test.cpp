/*
 * Tests the byte-level JSON scanner, which works on string_views without building a value tree.
 * splitArray cuts a top-level array into the exact text of its elements, and objectMember finds
 * one member's raw value. validate and firstValue check syntax, decodeString resolves one string
 * literal, and TokenReader yields tokens one at a time. Error texts are compared word for word
 * with Go's encoding/json messages, and nesting depth is capped.
 */
#include "core/raw_json.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pontis::core {
namespace {

TEST(SplitArray, KeepsTheExactBytesOfEachElement) {
  // Elements keep their inner whitespace and escapes untouched, while the spaces around elements
  // and around the array are dropped.
  auto e = splitArray(R"( [ "a\"b" , {"k" : [1, -2.5e3, true, null]},"", [] ] )");
  ASSERT_TRUE(e) << e.error().message();
  ASSERT_EQ(e->size(), 4u);
  EXPECT_EQ((*e)[0], R"("a\"b")");
  EXPECT_EQ((*e)[1], R"({"k" : [1, -2.5e3, true, null]})");
  EXPECT_EQ((*e)[2], R"("")");
  EXPECT_EQ((*e)[3], "[]");
}

// A well-formed non-array is refused with Go's unmarshal message naming the kind found; a leading
// zero ends a number, so "[01]" fails on the 1.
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
  // Twenty thousand open brackets are refused because nesting is limited to 10000 levels, as the
  // validate test shows.
  EXPECT_FALSE(splitArray(std::string(20000, '[')));
}

TEST(ObjectMember, FindsTheRawBytesOfOneMember) {
  const std::string_view doc = R"({"Message":1, "message" : {"b":1.50,"a":[ ]} ,"x":"message","message2":0})";
  // Keys match without regard to case, and a later match replaces an earlier one, so "message"
  // overrides "Message". The value comes back with its inner spacing, and neither the string value
  // "message" nor the key "message2" counts as a match.
  EXPECT_EQ(objectMember(doc, "message").value_or("?"), R"({"b":1.50,"a":[ ]})");
  EXPECT_EQ(objectMember(R"({"MESSAGE":"m"})", "message").value_or("?"), R"("m")");
  EXPECT_EQ(objectMember(R"({"message":1,"message":2})", "message").value_or("?"), "2");
  EXPECT_FALSE(objectMember(R"({"other":1})", "message"));
  // Only a top-level object is searched, so a member inside an array element is not found, and a
  // truncated object yields nothing.
  EXPECT_FALSE(objectMember(R"([{"message":1}])", "message"));
  EXPECT_FALSE(objectMember(R"({"message":1)", "message"));
}

TEST(Validate, NamesTheOffendingByteAsGoDoes) {
  struct Case {
    std::string_view in, err;
  } cases[] = {
      {"\t\v", "invalid character '\\v' looking for beginning of value"},
      {"\"\n\"", "invalid character '\\n' in string literal"},
      {"\"\x1b\"", "invalid character '\\x1b' in string literal"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"'", "invalid character '\\'' looking for beginning of value"},
      {"\xc3\xa9", "invalid character '\xc3\x83' looking for beginning of value"},  // the byte as Latin-1
      {"\xa0", "invalid character '\\u00a0' looking for beginning of value"},
      {"[1]x", "invalid character 'x' after top-level value"},
  };
  for (const auto& c : cases) {
    auto st = validate(c.in);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().message(), c.err) << c.in;
  }
  // Exactly 10000 levels pass and 10001 fail with the depth message naming the bracket.
  EXPECT_TRUE(validate(std::string(10000, '[') + std::string(10000, ']')));
  EXPECT_EQ(validate(std::string(10001, '[') + std::string(10001, ']')).error().message(),
            "invalid character '[' exceeded max depth");
}

// firstValue stops after one complete value and ignores what follows, so "12x" gives "12" and "01"
// gives "0"; only empty or blank input reports EOF, while input ending inside a value reports
// unexpected EOF.
TEST(FirstValue, ReadsOneValueLikeAStreamDecoder) {
  EXPECT_EQ(firstValue(" \n{\"a\" : [1, 2]} {\"b\":2}").value_or("?"), R"({"a" : [1, 2]})");
  EXPECT_EQ(firstValue("12x").value_or("?"), "12");
  EXPECT_EQ(firstValue("01").value_or("?"), "0");
  EXPECT_EQ(firstValue("\"s\"\"t\"").value_or("?"), "\"s\"");
  struct Case {
    std::string_view in, err;
  } cases[] = {
      {"", "EOF"},
      {" \n", "EOF"},
      {"[1, {\"a\":", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1e", "unexpected EOF"},
      {"[1 2]", "invalid character '2' after array element"},
      {"x", "invalid character 'x' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto v = firstValue(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().message(), c.err) << c.in;
  }
}

// Lone or reversed surrogate escapes each become U+FFFD, and a stray high surrogate before a valid
// pair still lets the pair decode. Each invalid byte inside the literal is replaced on its own, so
// an out-of-range four-byte sequence gives four replacements.
TEST(DecodeString, ResolvesEscapesAndReplacesWhatIsNotUtf8) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {R"("plain é")", "plain \xc3\xa9"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {"\"a\xff\xe2\x82\"", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeString(c.in), c.out) << c.in;
}

TEST(TokenReader, WalksTokensInOrder) {
  using K = TokenReader::Kind;
  TokenReader r(R"( {"k" : [1.50e1, "s", true, false, null, {}], "\u006b":-0} )");
  std::vector<std::pair<K, std::string_view>> got;
  // The loop ends on kEnd, which next returns once the input is used up.
  for (auto t = r.next(); t.kind != K::kEnd; t = r.next()) got.emplace_back(t.kind, t.raw);
  const std::vector<std::pair<K, std::string_view>> want = {
      {K::kBeginObject, "{"}, {K::kString, R"("k")"}, {K::kBeginArray, "["}, {K::kNumber, "1.50e1"},
      {K::kString, R"("s")"}, {K::kTrue, "true"},     {K::kFalse, "false"},  {K::kNull, "null"},
      {K::kBeginObject, "{"}, {K::kEndObject, "}"},   {K::kEndArray, "]"},   {K::kString, R"("\u006b")"},
      {K::kNumber, "-0"},     {K::kEndObject, "}"},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace pontis::core
