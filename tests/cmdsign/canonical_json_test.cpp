/*
 * Tests canonicalize and payloadDigest with tables of inputs and the exact output or error each
 * must give. canonicalize writes the first JSON value in its input in compact form, with object
 * keys sorted and a repeated key keeping its last value. It keeps numbers as written, re-encodes
 * strings and turns blank input into null. Every failure carries the decoder's message behind the
 * "cmdsign: canonicalize: " prefix. payloadDigest is the SHA-256 of that canonical text, so inputs
 * that differ only in layout or key order share one digest.
 */
#include "cmdsign/canonical_json.hpp"

#include <gtest/gtest.h>

#include "core/encoding.hpp"

namespace pontis::cmdsign {
namespace {

TEST(Canonicalize, WritesTheFirstValueCompactSortedAndAsWritten) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", "null"},
      {" \t\r\n", "null"},
      {"\xc2\xa0\xe3\x80\x80", "null"},  // Unicode white space counts as blank
      {R"({"b":1,"a":[true,null,"x"]})", R"({"a":[true,null,"x"],"b":1})"},
      {"{\"z\":1,\"\xc3\xa9\":2,\"a\":3,\"B\":4}", "{\"B\":4,\"a\":3,\"z\":1,\"\xc3\xa9\":2}"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":{"x":1},"\u0061":[2]})", R"({"a":[2]})"},  // keys compare decoded
      {R"( [ 1e3 , 1.0, -0, 1E+2, 0.10, 123456789012345678901234567890 ] )",
       "[1e3,1.0,-0,1E+2,0.10,123456789012345678901234567890]"},
      {R"({"a":{},"b":[[],{}],"c":""})", R"({"a":{},"b":[[],{}],"c":""})"},
      // Strings: decoded, then written without HTML escaping.
      {R"("<&>\t\u0001\u001f\/")", R"("<&>\t\u0001\u001f/")"},
      {R"("\b\f\n\r\"\\")", R"("\b\f\n\r\"\\")"},
      {R"("\u00e9\ud83d\ude00")", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {R"("\ud800")", "\"\xef\xbf\xbd\""},
      {R"("\udc00\ud83d\ude00")", "\"\xef\xbf\xbd\xf0\x9f\x98\x80\""},
      {R"("\ud800\u0041")",
       "\"\xef\xbf\xbd"
       "A\""},
      {"\"\xe2\x80\xa8\xe2\x80\xa9\x7f\"", R"("\u2028\u2029)"
                                           "\x7f\""},
      {"\"a\xffz\xe2\x82\"", "\"a\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd\""},  // each invalid byte
      {"\"\xed\xa0\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},      // encoded surrogate
      {"{\"k\xc0\":1}", "{\"k\xef\xbf\xbd\":1}"},
      // Only the first value counts.
      {R"({"a":1} {"b":2})", R"({"a":1})"},
      {"[1]]", "[1]"},
      {"01", "0"},
      {"\"a\"x", "\"a\""},
      {"truex", "true"},
  };
  // ASSERT_TRUE stops at the first input that fails and prints its error; EXPECT_EQ then compares
  // the output byte for byte.
  for (const auto& c : cases) {
    auto got = canonicalize(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

// The messages are compared exactly, so the decoder's wording is part of what is tested. Running
// out of input inside a value, even a partial literal such as "nul", gives "unexpected EOF". A
// wrong byte gives a message that names the byte and what the decoder was looking for.
TEST(Canonicalize, RefusesWhatTheDecoderRefuses) {
  struct Case {
    std::string_view in, err;
  } cases[] = {
      {"{", "cmdsign: canonicalize: unexpected EOF"},
      {"[1,", "cmdsign: canonicalize: unexpected EOF"},
      {" -", "cmdsign: canonicalize: unexpected EOF"},
      {"nul", "cmdsign: canonicalize: unexpected EOF"},
      {"\"abc", "cmdsign: canonicalize: unexpected EOF"},
      {"[1,]", "cmdsign: canonicalize: invalid character ']' looking for beginning of value"},
      {R"({"a" 1})", "cmdsign: canonicalize: invalid character '1' after object key"},
      {R"({"a":1,})", "cmdsign: canonicalize: invalid character '}' looking for beginning of object key string"},
      {"nulx", "cmdsign: canonicalize: invalid character 'x' in literal null (expecting 'l')"},
      {"\v{}", "cmdsign: canonicalize: invalid character '\\v' looking for beginning of value"},
      {"\"\x01\"", "cmdsign: canonicalize: invalid character '\\x01' in string literal"},
      {"\xc3\xa9", "cmdsign: canonicalize: invalid character '\xc3\x83' looking for beginning of value"},
      {"\xc2\xa0{}", "cmdsign: canonicalize: invalid character '\xc3\x82' looking for beginning of value"},
      {"\x85", "cmdsign: canonicalize: invalid character '\\u0085' looking for beginning of value"},
      {R"(["\x"])", "cmdsign: canonicalize: invalid character 'x' in string escape code"},
      {"1.x", "cmdsign: canonicalize: invalid character 'x' after decimal point in numeric literal"},
  };
  // If an input is wrongly accepted, the failure message prints the text it produced.
  for (const auto& c : cases) {
    auto got = canonicalize(c.in);
    ASSERT_FALSE(got) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.err) << c.in;
  }
}

// 10000 nested arrays come back unchanged, but one more level fails with the max-depth message, so
// 10000 is the deepest nesting accepted.
TEST(Canonicalize, HandlesNestingUpToTheDecodersLimitWithoutRecursing) {
  const std::string deepArray = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_EQ(canonicalize(deepArray).value_or("?"), deepArray);
  auto tooDeep = canonicalize("[" + deepArray + "]");
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().message(), "cmdsign: canonicalize: invalid character '[' exceeded max depth");

  // Each of the 9999 object levels lists "b" before "a". Sorting moves "a" and its nested value
  // first, so every level ends with ,"b":0} after the inner value closes.
  std::string deepObject;
  for (int i = 0; i < 9999; ++i) deepObject += R"({"b":0,"a":)";
  deepObject += "1" + std::string(9999, '}');
  std::string expected;
  for (int i = 0; i < 9999; ++i) expected += R"({"a":)";
  expected += "1";
  for (int i = 0; i < 9999; ++i) expected += R"(,"b":0})";
  EXPECT_EQ(canonicalize(deepObject).value_or("?"), expected);
}

TEST(PayloadDigest, IsTheSha256OfTheCanonicalForm) {
  auto blank = payloadDigest(" \n");
  ASSERT_TRUE(blank);
  // The digest comes back as raw bytes; viewing them as a string_view lets them be hex-encoded for
  // the comparison.
  const std::string_view bytes(reinterpret_cast<const char*>(blank->data()), blank->size());
  // sha256("null")
  EXPECT_EQ(core::hexEncode(bytes), "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
  // Layout and key order leave the digest unchanged, but 1 and 1.0 differ because numbers are kept
  // as written. A parse failure surfaces with canonicalize's own message.
  EXPECT_EQ(payloadDigest(R"({ "b" : 1, "a" : 2 })").value(), payloadDigest(R"({"a":2,"b":1})").value());
  EXPECT_NE(payloadDigest("1").value(), payloadDigest("1.0").value());
  EXPECT_EQ(payloadDigest("{").error().message(), "cmdsign: canonicalize: unexpected EOF");
}

}  // namespace
}  // namespace pontis::cmdsign
