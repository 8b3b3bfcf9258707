#include "core/text.hpp"

#include <gtest/gtest.h>

#include "core/duration.hpp"
#include "core/version.hpp"

namespace pontis::core {
namespace {

TEST(GoQuote, EscapesLikePercentQ) {
  EXPECT_EQ(go_quote("40"), "\"40\"");
  EXPECT_EQ(go_quote("44{\"message\":\"x\"}"), R"("44{\"message\":\"x\"}")");
  EXPECT_EQ(go_quote("tab\there\x01"), R"("tab\there\x01")");
  EXPECT_EQ(go_quote("\xff"), R"("\xff")");
  EXPECT_EQ(go_quote("é…"), "\"é…\"");
  EXPECT_EQ(go_quote("\xc2\xa0"), R"("\u00a0")");
  EXPECT_EQ(go_quote("\xe2\x80\xa8"), R"("\u2028")");
}

TEST(Utf8, ValidatesAndRepairs) {
  EXPECT_TRUE(valid_utf8("héllo ✓ 😀"));
  EXPECT_FALSE(valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(valid_utf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_EQ(to_valid_utf8("a\xe2\x82"), "a\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(cut_with_ellipsis("abcdef", 3), "abc…");
  EXPECT_EQ(cut_with_ellipsis("abc", 3), "abc");
}

TEST(TrimSpace, TrimsUnicodeSpaceOnly) {
  EXPECT_EQ(trim_space("  Expert \n"), "Expert");
  EXPECT_EQ(trim_space("\xe3\x80\x80x\xc2\xa0"), "x");
  EXPECT_EQ(trim_space(" \t "), "");
  EXPECT_EQ(trim_space("é"), "é");
}

TEST(GoDurationParse, AcceptsGoFormsAndRejectsTheRest) {
  using namespace std::chrono_literals;
  EXPECT_EQ(*parse_go_duration("1h2m3.5s"), 3723500ms);
  EXPECT_EQ(*parse_go_duration("300ms"), 300ms);
  EXPECT_EQ(*parse_go_duration("-1.5s"), -1500ms);
  EXPECT_EQ(*parse_go_duration("0"), 0ns);
  for (const char* bad : {"", "5", "1x", "s", "9999999999h"}) EXPECT_FALSE(parse_go_duration(bad)) << bad;
}

TEST(Version, FallsBackToDevVersion) {
  EXPECT_EQ(version_from_json(R"({"version":"1.2.3"})"), "1.2.3");
  EXPECT_EQ(version_from_json(""), "0.0.0-dev");
  EXPECT_EQ(version_from_json(R"({"version":""})"), "0.0.0-dev");
  EXPECT_FALSE(build_version().empty());
}

}  // namespace
}  // namespace pontis::core
