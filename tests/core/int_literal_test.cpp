/*
 * Tests parseIntLiteral, which reads a signed 64-bit integer with at most one leading sign and an
 * optional 0x, 0o or 0b prefix in either case. Without leadingZeroOctal a leading zero is read as
 * decimal; with it, "017" is octal 15 and "09" is refused. Whitespace, underscores, trailing
 * characters, empty input, doubled signs and a sign after the prefix are syntax errors. Values
 * outside int64 are range errors, and the negative limit can also be reached in hex.
 */
#include "core/int_literal.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace pontis::core {
namespace {

TEST(IntLiteral, ReadsGoAndYamlSpellings) {
  constexpr auto kSyntax = IntLiteralError::kSyntax;
  constexpr auto kRange = IntLiteralError::kRange;
  struct Case {
    std::string_view in;
    bool leadingZeroOctal;
    std::optional<int64_t> value;   // set: accepted with this value
    // err defaults to kSyntax, so only the range cases name it.
    IntLiteralError err = kSyntax;  // else refused with this
  } cases[] = {
      {"0", false, 0},
      {"42", false, 42},
      {"+42", false, 42},
      {"-42", false, -42},
      {"0x1F", false, 31},
      {"0X1f", false, 31},
      {"-0x10", false, -16},
      {"0o17", false, 15},
      {"0O17", false, 15},
      {"0b101", false, 5},
      {"0B101", false, 5},
      {"017", false, 17},
      {"017", true, 15},
      {"-017", true, -15},
      {"09", true, std::nullopt},
      {"0x", false, std::nullopt},
      {"0b2", false, std::nullopt},
      {"", false, std::nullopt},
      {"-", false, std::nullopt},
      {"+-5", false, std::nullopt},
      {"--5", false, std::nullopt},
      {"-0x-5", false, std::nullopt},
      {"1_000", false, std::nullopt},
      {" 1", false, std::nullopt},
      {"1 ", false, std::nullopt},
      {"12a", false, std::nullopt},
      {"9223372036854775807", false, INT64_MAX},
      {"-9223372036854775808", false, INT64_MIN},
      {"-0x8000000000000000", false, INT64_MIN},
      {"9223372036854775808", false, std::nullopt, kRange},
      {"-9223372036854775809", false, std::nullopt, kRange},
      {"0x10000000000000000", false, std::nullopt, kRange},
  };
  for (const auto& c : cases) {
    const auto got = parseIntLiteral(c.in, {.leadingZeroOctal = c.leadingZeroOctal});
    if (c.value) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.value) << c.in;
    } else {
      // The streamed *got is evaluated only when the assertion fails, that is, when got holds a
      // value.
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_EQ(got.error(), c.err) << c.in;
    }
  }
}

}  // namespace
}  // namespace pontis::core
