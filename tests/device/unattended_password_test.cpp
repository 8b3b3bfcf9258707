// The unattended-password hash text, its verification and the pieces of the
// set-password command.
#include "device/unattended_password.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "core/files.hpp"
#include "crypto/base64.hpp"
#include "crypto/pbkdf2.hpp"
#include "support/temp_dir.hpp"

namespace pontis::device {
namespace {

// Standard alphabet without padding: 16 bytes give 22 characters and 32 bytes give 43.
std::string rawBase64(std::string_view data) { return crypto::base64Encode(data, crypto::Base64Form::kRawStd); }

// Builds salt$count$key from filler bytes; the key is not derived from any password, so these
// texts serve only shape checks.
std::string hashText(size_t saltBytes, const std::string& iterations, size_t keyBytes) {
  return rawBase64(std::string(saltBytes, 's')) + "$" + iterations + "$" + rawBase64(std::string(keyBytes, 'k'));
}

// A hash of "secret" at the lowest accepted count, cheap enough for tables.
std::string lowCostHashOf(std::string_view password, std::string_view salt = "0123456789abcdef") {
  // 100000 iterations is the lowest count ShapeLimits accepts, and a 32-byte key is the only
  // length accepted.
  auto key = crypto::pbkdf2HmacSha256(password, salt, 100000, 32);
  // EXPECT rather than ASSERT because gtest's ASSERT macros cannot be used in a function returning
  // a value; on failure an empty key is encoded, so the text cannot verify.
  EXPECT_TRUE(key);
  return rawBase64(salt) + "$100000$" + rawBase64(key ? *key : "");
}

TEST(UnattendedPassword, HashTextHasTheStoredShapeAndVerifiesOnlyItsPassword) {
  auto a = hashUnattendedPassword("correct horse ✓");
  auto b = hashUnattendedPassword("correct horse ✓");
  ASSERT_TRUE(a && b);
  // 22 salt characters + "$200000$" (8) + 43 key characters = 73.
  EXPECT_EQ(a->size(), 73u);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[A-Za-z0-9+/]{22}\\$200000\\$[A-Za-z0-9+/]{43}"))) << *a;
  // Two hashes of one password differ, yet each verifies, so the salt stored in the text is used
  // when verifying.
  EXPECT_NE(*a, *b) << "each hash has its own salt";
  EXPECT_TRUE(validPasswordHash(*a));
  EXPECT_TRUE(verifyUnattendedPassword(*a, "correct horse ✓"));
  EXPECT_TRUE(verifyUnattendedPassword(*b, "correct horse ✓"));
  EXPECT_FALSE(verifyUnattendedPassword(*a, "correct horse"));
  EXPECT_FALSE(verifyUnattendedPassword(*a, ""));
}

TEST(UnattendedPassword, ShapeLimits) {
  const std::string good = hashText(16, "200000", 32);
  // Line ends inside the text are skipped by the decoder but still count towards the size.
  const std::string padded256 = good.substr(0, 10) + std::string(256 - good.size(), '\n') + good.substr(10);
  // The bounds covered: count 100000 to 10000000 inclusive, salt 16 to 64 bytes, key exactly 32
  // bytes, whole text at most 256 characters.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {good, true},
      {hashText(16, "100000", 32), true},
      {hashText(16, "99999", 32), false},
      {hashText(16, "10000000", 32), true},
      {hashText(16, "10000001", 32), false},
      {hashText(15, "200000", 32), false},
      {hashText(64, "200000", 32), true},
      {hashText(65, "200000", 32), false},
      {hashText(16, "200000", 31), false},
      {hashText(16, "200000", 33), false},
      {padded256, true},
      {padded256 + "\n", false},
  };
  // Guards the padding arithmetic, so the two padded cases really sit at 256 and 257.
  ASSERT_EQ(padded256.size(), 256u);
  for (const auto& c : cases) EXPECT_EQ(validPasswordHash(c.text), c.valid) << c.text.size() << " " << c.text;
}

// None of these may verify, whatever password is tried: a truncated file
// would otherwise open unattended access to anyone, and a planted count would
// pin a core for minutes per guess.
TEST(UnattendedPassword, MalformedHashTextsNeverVerify) {
  const std::string good = lowCostHashOf("secret");
  ASSERT_TRUE(verifyUnattendedPassword(good, "secret"));
  // Salt and key are cut at the first and last '$', leaving parts to recombine into broken texts.
  const std::string salt = good.substr(0, good.find('$'));
  const std::string key = good.substr(good.rfind('$') + 1);
  const std::string cases[] = {
      salt + "$100000$",                   // key cut off
      salt + "$100000",                    // two fields
      "$100000$" + key,                    // no salt
      salt + "$$" + key,                   // no count
      salt + "$100000$" + key + "$",       // a fourth field
      salt + "$100000$" + key + "$extra",  //
      salt + "$abc$" + key,                // count not a number
      salt + "$1e5$" + key,                //
      salt + "$ 100000$" + key,            //
      salt + "$-100000$" + key,            //
      salt + "$2000000000$" + key,         // far above the limit
      salt + "$99999999999999999999999$" + key,
      "!!!!!!!!!!!!!!!!!!!!!!$100000$" + key,  // salt not base64
      salt + "$100000$" + key + "=",           // padding is not part of the format
      salt + "$100000$" + key.substr(0, 42),   // key one character short
      salt + "$100000$" + key + "A",           // one too long
      salt.substr(0, 21) + "$100000$" + key,
      std::string(300, 'A') + "$100000$" + key,
      "",
      "$$",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(validPasswordHash(text)) << text;
    // Each malformed text is also tried with the right password, an empty one and a wrong one.
    for (std::string_view password : {"secret", "", "x"}) {
      EXPECT_FALSE(verifyUnattendedPassword(text, password)) << text << " / " << password;
    }
  }
}

TEST(UnattendedPassword, LoadPasswordHashReadsOnlyTrustedPlainFiles) {
  testing::TempDir dir;
  const std::string path = dir.file("password.hash");
  // A missing file gives no password at all, not an error to report.
  EXPECT_FALSE(loadPasswordHash(path)) << "no file, no password";

  ASSERT_TRUE(core::writeFile(path, "abc$1$def\n", 0600));
  // The content is returned as read, line end included and unvalidated: "abc$1$def" has no valid
  // shape yet loads.
  EXPECT_EQ(loadPasswordHash(path), std::optional<std::string>("abc$1$def\n")) << "content unchanged";

  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_FALSE(loadPasswordHash(path)) << "writable by others";

  const std::string link = dir.file("link.hash");
  // The target is restored to 0600 first, so refusing the link can only be due to the link itself.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(loadPasswordHash(link));
  ASSERT_EQ(::mkdir(dir.file("dir.hash").c_str(), 0700), 0);
  // A directory by that name is refused as well.
  EXPECT_FALSE(loadPasswordHash(dir.file("dir.hash")));
}

TEST(SetPasswordPlan, ClearIgnoresTheTextAndLineEndsAreNotPartOfThePassword) {
  auto clear = setPasswordPlan("whatever", true);
  ASSERT_TRUE(clear);
  EXPECT_TRUE(clear->clear);
  // With clear set the text is ignored and no hash is made.
  EXPECT_TRUE(clear->hash.empty());

  // Every trailing CR and LF is dropped, here two pairs, leaving "pw".
  auto plan = setPasswordPlan("pw\r\n\r\n", false);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->clear);
  EXPECT_TRUE(verifyUnattendedPassword(plan->hash, "pw"));
  EXPECT_FALSE(verifyUnattendedPassword(plan->hash, "pw\r\n"));

  auto spaced = setPasswordPlan(" p w \n", false);
  ASSERT_TRUE(spaced);
  EXPECT_TRUE(verifyUnattendedPassword(spaced->hash, " p w ")) << "other white space stays in the password";
  EXPECT_FALSE(verifyUnattendedPassword(spaced->hash, "p w"));

  // The blank inputs include U+00A0 and U+2003, so those also count as white space for the
  // emptiness check, while inner and outer spaces in " p w " are kept.
  for (std::string_view blank : {"", "\r\n", "   ", " \t \r\n", "\u00a0\u2003"}) {
    auto r = setPasswordPlan(blank, false);
    ASSERT_FALSE(r) << blank;
    EXPECT_EQ(r.error().message(), "password must not be empty");
  }
}

// Serves scripted chunks, then fails: a reader that asks past the first line
// end reports that error.
ByteReader scripted(std::vector<std::string> chunks, int* calls) {
  // mutable lets the moved-in chunks be read across calls; calls lives in the test, so it can
  // check afterwards how many reads readLine made.
  return [chunks = std::move(chunks), calls](char* buf, size_t len) mutable -> core::Result<size_t> {
    const size_t i = static_cast<size_t>((*calls)++);
    // Past the scripted chunks every call fails, so a reader that reads past the first line end
    // gets this error.
    if (i >= chunks.size()) return core::fail("read past the line");
    // The 4096-byte chunks of the long case require readLine to offer at least 4096 bytes per
    // read.
    EXPECT_LE(chunks[i].size(), len);
    std::copy(chunks[i].begin(), chunks[i].end(), buf);
    return chunks[i].size();
  };
}

TEST(ReadLine, StopsAtTheFirstLineEndAndDropsTrailingCrLf) {
  const std::string longLine(10000, 'p');
  struct Case {
    std::vector<std::string> chunks;
    std::string want;
    int calls;
  } cases[] = {
      {{"secret\r\nnext line\n"}, "secret", 1},
      {{"sec", "ret", "\n"}, "secret", 3},
      {{"a\r\r\n"}, "a", 1},
      {{"no line end", ""}, "no line end", 2},
      {{""}, "", 1},
      {{longLine.substr(0, 4096), longLine.substr(4096, 4096), longLine.substr(8192) + "\n"}, longLine, 3},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto line = readLine(scripted(c.chunks, &calls));
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line, c.want);
    EXPECT_EQ(calls, c.calls);
  }
  int calls = 0;
  // With no line end readLine reads again, gets the error and returns it instead of the partial
  // "partial".
  auto failed = readLine(scripted({"partial"}, &calls));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read past the line");
}

}  // namespace
}  // namespace pontis::device
