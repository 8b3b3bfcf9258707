/*
 * Tests base64 in three forms: standard with padding, raw standard without padding, and raw
 * URL-safe, which uses - and _ in place of + and /. Decoding follows Go's encoding/base64, both in
 * the input it accepts and in the byte offset each error names.
 */
#include "crypto/base64.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pontis::crypto {
namespace {

TEST(Base64, EncodesEachFormAndRoundTrips) {
  struct Case {
    std::string in, std, rawStd, rawUrl;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "+/8", "-_8"},
      {std::string("\0\xff\x10\x3e", 4), "AP8QPg==", "AP8QPg", "AP8QPg"},
  };
  // Each input must encode to the expected text in every form and decode back to the original
  // bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.in), c.std);
    EXPECT_EQ(base64Encode(c.in, Base64Form::kRawStd), c.rawStd);
    EXPECT_EQ(base64Encode(c.in, Base64Form::kRawUrl), c.rawUrl);
    EXPECT_EQ(base64Decode(c.std).value(), c.in) << c.std;
    EXPECT_EQ(base64Decode(c.rawStd, Base64Form::kRawStd).value(), c.in) << c.rawStd;
    EXPECT_EQ(base64Decode(c.rawUrl, Base64Form::kRawUrl).value(), c.in) << c.rawUrl;
  }
}

// Go's decoder, byte for byte: what it accepts and the offset it names.
TEST(Base64, DecodesAndRefusesLikeGo) {
  constexpr auto kStd = Base64Form::kStd;
  constexpr auto kRaw = Base64Form::kRawStd;
  constexpr auto kUrl = Base64Form::kRawUrl;
  struct Case {
    Base64Form form;
    std::string_view in;
    std::string_view out;  // empty with err set: refused
    std::string_view err;
  } cases[] = {
      {kStd, "", "", ""},
      {kStd, "QUJD", "ABC", ""},
      {kStd, "QUI=", "AB", ""},
      {kStd, "QQ==", "A", ""},
      {kStd, "QR==", "A", ""},  // unused bits are not checked
      {kStd, "QQ\r\n==\n", "A", ""},
      {kStd, "QU\nJD", "ABC", ""},
      {kStd, "Q", "", "illegal base64 data at input byte 0"},
      {kStd, "QUJDQQ", "", "illegal base64 data at input byte 4"},
      {kStd, "QQ=", "", "illegal base64 data at input byte 3"},
      {kStd, "QQ=A", "", "illegal base64 data at input byte 2"},
      {kStd, "=QQ=", "", "illegal base64 data at input byte 0"},
      {kStd, "QUJD!", "", "illegal base64 data at input byte 4"},
      {kStd, "QUJ-", "", "illegal base64 data at input byte 3"},
      {kStd, "QQ==QQ==", "", "illegal base64 data at input byte 4"},
      {kStd, "QUI= ", "", "illegal base64 data at input byte 4"},
      {kRaw, "QUJDQQ", "ABCA", ""},
      {kRaw, "QUJDQUI", "ABCAB", ""},
      {kRaw, "QR", "A", ""},
      {kRaw, "QU\r\nJD\n", "ABC", ""},
      {kRaw, "QUJDQ", "", "illegal base64 data at input byte 4"},
      {kRaw, "QQ==", "", "illegal base64 data at input byte 2"},
      {kRaw, "QUJ_", "", "illegal base64 data at input byte 3"},
      {kUrl, "-_8", "\xfb\xff", ""},
      {kUrl, "+/8", "", "illegal base64 data at input byte 0"},
  };
  // Line breaks anywhere are skipped, but other whitespace is an error. Padding must be complete
  // and must end the input in the standard form, and it must be absent in the raw forms. For
  // example, "QQ=" reports byte 3, where the second pad is missing, while "QQ=A" reports byte 2, a
  // pad followed by a non-pad.
  for (const auto& c : cases) {
    auto got = base64Decode(c.in, c.form);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err) << c.in;
    }
  }
}

}  // namespace
}  // namespace pontis::crypto
