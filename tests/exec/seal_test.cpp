// Sealed values: what opens, and the error for everything that does not.
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "crypto/base64.hpp"
#include "exec/exec_records.hpp"
#include "exec/seal.hpp"

namespace pontis::exec {
namespace {

struct SealFixture : ::testing::Test {
  SealKey key = SealKey::generate().value();
  Sealed seal(std::string_view plain, std::string_view session = "sess-1") {
    return sealTo(key.publicPoint(), plain, session).value();
  }
  std::string openError(const Sealed& s, std::string_view session = "sess-1") {
    auto r = key.open(s, session);
    return r ? "opened" : r.error().message();
  }
};

TEST_F(SealFixture, PublishedKeyIsTheUncompressedPoint) {
  const auto pub = pontis::crypto::base64Decode(key.publicB64());
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->size(), 65u);
  EXPECT_EQ((*pub)[0], '\x04');
  EXPECT_NE(SealKey::generate()->publicB64(), key.publicB64());
}

TEST_F(SealFixture, OpensForTheSameSessionOnly) {
  EXPECT_EQ(key.open(seal("s3cret"), "sess-1").value(), "s3cret");
  EXPECT_EQ(key.open(seal(""), "sess-1").value(), "");
  EXPECT_EQ(openError(seal("s3cret", "sess-2")), kSealDecryptFailed);
  // Another key cannot open it.
  auto other = SealKey::generate().value();
  auto r = other.open(seal("s3cret"), "sess-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kSealDecryptFailed);
}

TEST_F(SealFixture, MalformedAndTamperedEnvelopes) {
  const Sealed good = seal("value");
  auto with = [&](auto change) {
    Sealed s = good;
    change(s);
    return s;
  };
  const std::pair<Sealed, const char*> cases[] = {
      {with([](Sealed& s) { s.iv = pontis::crypto::base64Encode(std::string(16, 'x')); }), kSealMalformed},
      {with([](Sealed& s) { s.iv.pop_back(); }), kSealMalformed},  // padding required
      {with([](Sealed& s) { s.epk = "not base64!"; }), kSealMalformed},
      {with([](Sealed& s) { s.epk = pontis::crypto::base64Encode(std::string(65, '\x04')); }),
       kSealMalformed},  // off the curve
      {with([](Sealed& s) { s.epk = pontis::crypto::base64Encode(std::string(33, '\x02')); }),
       kSealMalformed},  // compressed
      {with([](Sealed& s) { s.ct = ""; }), kSealDecryptFailed},
      {with([](Sealed& s) {
         auto ct = pontis::crypto::base64Decode(s.ct).value();
         ct[0] ^= 1;
         s.ct = pontis::crypto::base64Encode(ct);
       }),
       kSealDecryptFailed},
      {Sealed{}, kSealMalformed},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(openError(s), want) << encodeSealed(s);
}

TEST_F(SealFixture, NoKeyAndSecretTextLimits) {
  auto none = openSealed(nullptr, seal("x"), "sess-1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kSealNoKey);

  EXPECT_EQ(openSecretText(&key, seal(std::string(4096, 'a')), "sess-1").value().size(), 4096u);
  for (const auto& bad : {std::string(4097, 'a'), std::string("\xff\xfe")}) {
    auto r = openSecretText(&key, seal(bad), "sess-1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kSealBadText);
  }
}

TEST(ExecRecords, SealedPresentEmptyOrAbsent) {
  auto absent = decodeInputSecret(R"({"session_id":"s"})").value();
  EXPECT_FALSE(absent.sealed.has_value());
  auto nul = decodeInputSecret(R"({"session_id":"s","sealed":null})").value();
  EXPECT_FALSE(nul.sealed.has_value());
  auto empty = decodeInputSecret(R"({"session_id":"s","sealed":{}})").value();
  ASSERT_TRUE(empty.sealed.has_value());
  EXPECT_EQ(empty.sealed->epk, "");
  EXPECT_FALSE(decodeInputSecret(R"({"sealed":"x"})"));

  auto run = decodeExecRun(R"({"session_id":"s","id":"1","command":"ls","shell":"bash","env":{"A":"b"},)"
                           R"("env_sealed":{"epk":"e","iv":"i","ct":"c"},"extra":1})")
                 .value();
  EXPECT_EQ(run.command, "ls");
  EXPECT_EQ(run.env.at("A"), "b");
  ASSERT_TRUE(run.envSealed);
  EXPECT_EQ(run.envSealed->ct, "c");
  EXPECT_FALSE(decodeExecRun(R"({"id":"1","command":"ls"})")->envSealed);
}

TEST(ExecRecords, ResultAndCapsMembersInOrderWithOmissions) {
  ExecResult r{.sessionId = "s", .id = "1", .stdoutText = "a\xff", .exitCode = 2, .durationMs = 7};
  EXPECT_EQ(
      encodeExecResult(r),
      R"({"session_id":"s","id":"1","stdout":"a\ufffd","stderr":"","exit_code":2,"duration_ms":7,"truncated":false})");
  r.error = "busy";
  r.denied = r.blocked = r.truncated = true;
  EXPECT_EQ(
      encodeExecResult(r),
      R"({"session_id":"s","id":"1","stdout":"a\ufffd","stderr":"","exit_code":2,"duration_ms":7,"truncated":true,)"
      R"("error":"busy","denied":true,"blocked":true})");

  ExecCaps c{.sessionId = "s", .consent = "ask", .os = "linux", .shells = {"sh", "bash"}};
  EXPECT_EQ(encodeExecCaps(c),
            R"({"session_id":"s","supported":true,"consent":"ask","os":"linux","shells":["sh","bash"]})");
  c.key = "K";
  c.user = "alice";
  c.browser = "chromium";
  EXPECT_EQ(encodeExecCaps(c),
            R"({"session_id":"s","supported":true,"consent":"ask","os":"linux","shells":["sh","bash"],)"
            R"("key":"K","user":"alice","browser":{"name":"chromium"}})");
}

TEST(ExecRecords, EnvironmentMustBeAnObjectOfStrings) {
  EXPECT_EQ(parseEnvObject(R"({"A":"1","B":""})").value().size(), 2u);
  for (const char* bad : {R"(["A"])", R"({"A":1})", R"({"A":null})", "not json", R"("x")"}) {
    EXPECT_FALSE(parseEnvObject(bad)) << bad;
  }
}

}  // namespace
}  // namespace pontis::exec
