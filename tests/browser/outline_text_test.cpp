// Redaction, cleaning and quoting of outline texts.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "browser/outline_text.hpp"

namespace pontis::browser {
namespace {

TEST(OutlineRedactor, FindsSecretsTypedEncodedOrWithChangedSpace) {
  const auto redact = outlineRedactor({"open sesame 42", "abc", "   ", "open sesame 42"});
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"key open sesame 42 end", "key [secret] end"},
      {"q=open%20sesame%2042&x", "q=[secret]&x"},
      {"q=open+sesame+42", "q=[secret]"},
      {"%6f%70%65%6E%20%73%65%73%61%6d%65%20%34%32", "[secret]"},  // every byte encoded, both cases
      {"open \n\t sesame%0A42", "[secret]"},
      {"OPEN SESAME 42", "OPEN SESAME 42"},
      {"opensesame42", "opensesame42"},  // white space is required where the secret has it
      {"abc stays", "abc stays"},        // three bytes or fewer are never secrets
      {"twice open sesame 42 open sesame 42", "twice [secret] [secret]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.want) << c.in;
}

TEST(OutlineRedactor, LongestFirstAndAwkwardCharacters) {
  const auto redact = outlineRedactor({"pass", "password1", "a.b*c(d", "päss wörd"});
  EXPECT_EQ(redact("my password1 and pass"), "my [secret] and [secret]");
  EXPECT_EQ(redact("x a.b*c(d y aXb*c(d"), "x [secret] y aXb*c(d");
  EXPECT_EQ(redact("p%C3%A4ss%20w%c3%b6rd"), "[secret]");
  EXPECT_EQ(outlineRedactor({})("unchanged"), "unchanged");
}

TEST(OutlineSecretPattern, TrimmedSecretsMayHaveSpaceAroundThem) {
  EXPECT_EQ(outlineSecretPattern("ab/"), "(?:a|%61)(?:b|%62)(?:\\/|%2[fF])");
  const std::string p = outlineSecretPattern("  hunter 2  ");
  EXPECT_TRUE(p.starts_with("(?:\\s|\\+|%20|%09|%0[aAdD])*(?:h|%68)")) << p;
  EXPECT_TRUE(p.ends_with("(?:2|%32)(?:\\s|\\+|%20|%09|%0[aAdD])*")) << p;
  // Short once trimmed: the untrimmed text, its spaces required.
  const std::string shortOne = outlineSecretPattern(" ab ");
  EXPECT_TRUE(RE2::FullMatch("%20ab+", shortOne)) << shortOne;
  EXPECT_FALSE(RE2::FullMatch("ab", shortOne)) << shortOne;
}

TEST(OutlineCleanText, ControlsSpacesAndTheLimit) {
  const Redactor none;
  EXPECT_EQ(outlineCleanText(none, "  two\nlines\x7f and\ttabs  ", 300), "two lines and tabs");
  EXPECT_EQ(outlineCleanText(none, std::string(400, 'x'), 300), std::string(300, 'x') + "…");
  EXPECT_EQ(outlineCleanText(none, std::string(300, 'x'), 300), std::string(300, 'x'));
  // The limit counts characters, not bytes.
  std::string accents;
  for (int i = 0; i < 301; ++i) accents += "é";
  std::string want;
  for (int i = 0; i < 300; ++i) want += "é";
  EXPECT_EQ(outlineCleanText(none, accents, 300), want + "…");
  EXPECT_EQ(outlineQuote(none, "say \"hi\" \\ bye"), R"("say \"hi\" \\ bye")");
  EXPECT_EQ(outlineQuote(outlineRedactor({"hunter2"}), "pw hunter2"), R"("pw [secret]")");
}

// Cleaning turns these into a plain space between the words of a secret; the
// secret must not reappear through it.
TEST(OutlineCleanText, SpaceMadeByCleaningDoesNotShowASecret) {
  const auto redact = outlineRedactor({"open sesame"});
  for (const char* in :
       {"say open\x01sesame now", "say open\vsesame now", "say open \v sesame now", "say open\xc2\xa0sesame now",
        "say open\xe2\x80\x83sesame now", "say open\x7fsesame now", "say open\x1f\x1fsesame now"}) {
    EXPECT_EQ(outlineCleanText(redact, in, 300), "say [secret] now") << ::testing::PrintToString(in);
  }
  EXPECT_EQ(outlineQuote(redact, "open\xc2\xa0sesame"), R"("[secret]")");
}

}  // namespace
}  // namespace pontis::browser
