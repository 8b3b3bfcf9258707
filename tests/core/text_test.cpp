/*
 * Covers text helpers that mirror Go's string handling. goQuote quotes like fmt's %q, and
 * validUtf8 and toValidUtf8 check and repair the encoding. trimSpace and fields use Go's Unicode
 * white-space set, and runeCount and truncateRunes count characters as Go does when ranging over a
 * string. Go-form duration parsing and the version read from JSON are also checked.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/duration.hpp"
#include "core/version.hpp"

namespace pontis::core {
namespace {

TEST(GoQuote, EscapesLikePercentQ) {
  EXPECT_EQ(goQuote("40"), "\"40\"");
  EXPECT_EQ(goQuote("44{\"message\":\"x\"}"), R"("44{\"message\":\"x\"}")");
  EXPECT_EQ(goQuote("tab\there\x01"), R"("tab\there\x01")");
  EXPECT_EQ(goQuote("\xff"), R"("\xff")");
  EXPECT_EQ(goQuote("é…"), "\"é…\"");
  EXPECT_EQ(goQuote("\xc2\xa0"), R"("\u00a0")");
  EXPECT_EQ(goQuote("\xe2\x80\xa8"), R"("\u2028")");
}

TEST(Utf8, ValidatesAndRepairs) {
  EXPECT_TRUE(validUtf8("héllo ✓ 😀"));
  EXPECT_FALSE(validUtf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(validUtf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(validUtf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
  // Repair gives one replacement per byte of a truncated sequence; cutWithEllipsis adds the
  // ellipsis only when something was cut.
  EXPECT_EQ(toValidUtf8("a\xe2\x82"), "a\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(cutWithEllipsis("abcdef", 3), "abc…");
  EXPECT_EQ(cutWithEllipsis("abc", 3), "abc");
}

TEST(TrimSpace, TrimsUnicodeSpaceOnly) {
  EXPECT_EQ(trimSpace("  Expert \n"), "Expert");
  // Multi-byte Unicode spaces are trimmed at either end just like ASCII ones, while a non-space
  // letter such as é is kept.
  EXPECT_EQ(trimSpace("\xe3\x80\x80x\xc2\xa0"), "x");
  EXPECT_EQ(trimSpace(" \t "), "");
  EXPECT_EQ(trimSpace("é"), "é");
}

TEST(Fields, SplitsAtGoWhiteSpaceOnly) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V want;
  } cases[] = {
      {"", {}},
      {" \t\n\v\f\r ", {}},
      {"  ls  -la\t/tmp\n", {"ls", "-la", "/tmp"}},
      // NEL, no-break space, ogham, en quad … hair space, line and paragraph
      // separators, narrow no-break, medium mathematical, ideographic space.
      {"a\u0085b\u00a0c\u1680d\u2000e\u200af\u2028g\u2029h\u202fi\u205fj\u3000k",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}},
      // Not white space in Go: zero-width space, BOM, Mongolian vowel
      // separator, the ASCII separators 0x1C..0x1F.
      {"a\u200bb \ufeffc \u180ed \x1c\x1d\x1e\x1f", {"a\u200bb", "\ufeffc", "\u180ed", "\x1c\x1d\x1e\x1f"}},
      // Raw Latin-1 bytes 0x85 and 0xA0 are invalid UTF-8, not spaces.
      {"x\x85y\xa0z", {"x\x85y\xa0z"}},
      {"\xc2 \xe2\x80 \xe3\x80\x80\xff", {"\xc2", "\xe2\x80", "\xff"}},
      {"é ✓  😀", {"é", "✓", "😀"}},
  };
  // Only complete encodings of Go white space split a field; a lone Latin-1 byte with a space's
  // value or a partial sequence stays inside the field.
  for (const auto& c : cases) {
    V got;
    for (auto f : fields(c.in)) got.emplace_back(f);
    EXPECT_EQ(got, c.want) << goQuote(c.in);
  }
}

TEST(Runes, CountAndTruncateLikeGo) {
  struct Case {
    std::string in;
    size_t count;
    size_t max;
    std::string cut;
  } cases[] = {
      {"", 0, 3, ""},
      {"abc", 3, 0, ""},
      {"héllo", 5, 2, "hé"},
      {"ab", 2, 5, "ab"},
      {"😀😀", 2, 1, "😀"},
      {"a€b", 3, 2, "a€"},
      // Each invalid byte is one rune of its own.
      {"a\xff"
       "b",
       3, 2, "a\xff"},
      {"a\xe2\x82", 3, 2, "a\xe2"},
      {"\xc0\xaf", 2, 1, "\xc0"},               // overlong
      {"\xed\xa0\x80x", 4, 3, "\xed\xa0\x80"},  // surrogate
      {"\xf4\x90\x80\x80", 4, 4, "\xf4\x90\x80\x80"},
      {"\xe2\x82\xac\xe2\x82", 3, 1, "\xe2\x82\xac"},
  };
  // Each invalid or stray byte counts as one rune, so an overlong pair, an encoded surrogate or a
  // cut sequence adds one per byte, and truncation keeps whole valid characters.
  for (const auto& c : cases) {
    EXPECT_EQ(runeCount(c.in), c.count) << goQuote(c.in);
    EXPECT_EQ(truncateRunes(c.in, c.max), c.cut) << goQuote(c.in) << " to " << c.max;
  }
}

// Cutting "aé€😀\xff" at each length from 0 to 6 must give a prefix with min(n, 5) runes; below 5
// the prefix holds only valid characters, so it must be valid UTF-8.
TEST(Runes, TruncationNeverSplitsAValidCharacter) {
  const std::string s = "aé€😀\xff";
  for (size_t n = 0; n <= 6; ++n) {
    const auto cut = truncateRunes(s, n);
    EXPECT_EQ(runeCount(cut), std::min<size_t>(n, 5)) << n;
    EXPECT_EQ(s.substr(0, cut.size()), cut);
    if (n < 5) {
      EXPECT_TRUE(validUtf8(cut)) << n;
    }
  }
}

TEST(GoDurationParse, AcceptsGoFormsAndRejectsTheRest) {
  using namespace std::chrono_literals;
  // Every number needs a unit except a bare 0; a sign and fractions are allowed, and 9999999999h
  // is refused because it exceeds the nanosecond range.
  EXPECT_EQ(*parseGoDuration("1h2m3.5s"), 3723500ms);
  EXPECT_EQ(*parseGoDuration("300ms"), 300ms);
  EXPECT_EQ(*parseGoDuration("-1.5s"), -1500ms);
  EXPECT_EQ(*parseGoDuration("0"), 0ns);
  for (const char* bad : {"", "5", "1x", "s", "9999999999h"}) EXPECT_FALSE(parseGoDuration(bad)) << bad;
}

TEST(Version, FallsBackToDevVersion) {
  // Empty input and an empty version string both give the fallback "0.0.0-dev".
  EXPECT_EQ(versionFromJson(R"({"version":"1.2.3"})"), "1.2.3");
  EXPECT_EQ(versionFromJson(""), "0.0.0-dev");
  EXPECT_EQ(versionFromJson(R"({"version":""})"), "0.0.0-dev");
  EXPECT_FALSE(buildVersion().empty());
}

}  // namespace
}  // namespace pontis::core
