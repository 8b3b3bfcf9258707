/*
 * Tests verify(), which accepts a signed command envelope only if its key is pinned, its signature
 * holds, its issue time is inside the freshness window, its nonce is unused, and an optional
 * counter check agrees. The Verify fixture signs envelopes at a fake time now_ and sends every
 * check through the same keyring, clock and MemReplayCache, so a nonce spent earlier in a test
 * stays spent for later calls. The tests pin the exact refusal texts and the order of the checks:
 * signature before freshness, freshness before replay, and the counter last. A refused envelope
 * never spends its nonce.
 */
#include "cmdsign/verify.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "cmdsign/test_signer.hpp"
#include "crypto/base64.hpp"

namespace pontis::cmdsign {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Default freshness window passed by check(); the first freshness case sits exactly on it and is
// still accepted.
constexpr auto kMaxAge = 300s;
// Fixed starting instant for the fake clock; signedEnvelope stamps issuedAt from it through
// millis().
const WallTime kNow{1'700'000'000'000ms};

// Truncates to whole milliseconds, the unit of issuedAt, so a clock half a millisecond past a
// limit still shows as past it in the freshness cases.
int64_t millis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

class Verify : public ::testing::Test {
 protected:
  // A signed envelope issued at `now_`.
  Envelope signedEnvelope(const testing::TestKey& key, std::string keyId, std::string nonce = "n",
                          std::function<void(Envelope&)> edit = nullptr) {
    Envelope env;
    env.version = "pontis-cmd-v1";
    env.alg = key.pinned().alg;
    env.command = "remote.connect";
    env.target = "machine-1";
    env.issuedAt = millis(now_);
    env.nonce = std::move(nonce);
    env.keyId = std::move(keyId);
    env.payload = R"({"owner":true})";
    // Edits run before signing, so the edited fields are covered by the signature; the refusal
    // cases instead edit a copy after signing, which breaks it.
    if (edit) edit(env);
    key.signEnvelope(env);
    return env;
  }

  // Always uses the fixture's cache_, so replay state carries across calls in one test; with no
  // counter given, the counter step is skipped.
  core::Status check(const Envelope& env, nanoseconds maxAge = kMaxAge, nanoseconds skew = 0s,
                     CounterCheck* counter = nullptr) {
    return verify(keyring_, env, clock_, maxAge, skew, &cache_, counter);
  }

  // Folds a Status into one string, "accepted" on success, so EXPECT_EQ prints the refusal text
  // whenever a case fails.
  static std::string errorOf(const core::Status& st) { return st ? "accepted" : st.error().message(); }

  testing::TestKey ed_ = testing::TestKey::ed25519();
  testing::TestKey p256_ = testing::TestKey::es256();
  // "blank" is pinned as ed25519 with no key bytes; the refusal cases show it is treated exactly
  // like a key id that is absent.
  MapKeyring keyring_{{{"ed", ed_.pinned()}, {"p256", p256_.pinned()}, {"blank", {"ed25519", ""}}}};
  WallTime now_ = kNow;
  // Reads now_ on every call, so a test moves time by assigning now_; the replay cache shares this
  // clock.
  Clock clock_ = [this] { return now_; };
  MemReplayCache cache_{clock_};
};

TEST_F(Verify, AcceptsBothAlgorithmsAndAnEmptyAlgAsEd25519) {
  EXPECT_EQ(errorOf(check(signedEnvelope(ed_, "ed", "1"))), "accepted");
  EXPECT_EQ(errorOf(check(signedEnvelope(p256_, "p256", "2"))), "accepted");
  // With alg cleared before signing, the envelope is still accepted against the ed25519 key.
  EXPECT_EQ(errorOf(check(signedEnvelope(ed_, "ed", "3", [](Envelope& e) { e.alg.clear(); }))), "accepted");
}

TEST_F(Verify, RefusesInTheOrderOfItsChecks) {
  const std::string notVerified = "cmdsign: signature does not verify";
  // Signed with P-256, so setting alg to "ed25519" names the wrong algorithm for this key; the raw
  // signature bytes are decoded so the length cases can cut one byte off or add one.
  const Envelope good = signedEnvelope(p256_, "p256");
  const std::string sig = crypto::base64Decode(good.sig).value();
  struct Case {
    const char* what;
    std::function<void(Envelope&)> edit;
    std::string err;
  } cases[] = {
      {"version", [](Envelope& e) { e.version = "PONTIS-CMD-V1"; }, "cmdsign: unsupported envelope version"},
      {"unknown key", [](Envelope& e) { e.keyId = "P256"; }, "cmdsign: envelope key_id is not in the pinned keyring"},
      {"key without bytes", [](Envelope& e) { e.keyId = "blank"; },
       "cmdsign: envelope key_id is not in the pinned keyring"},
      {"algorithm in capitals", [](Envelope& e) { e.alg = "ES256"; }, notVerified},
      {"other algorithm", [](Envelope& e) { e.alg = "ed25519"; }, notVerified},
      {"payload not JSON", [](Envelope& e) { e.payload = "{"; }, "cmdsign: canonicalize: unexpected EOF"},
      {"signature not base64", [](Envelope& e) { e.sig = "*" + e.sig.substr(1); }, notVerified},
      {"signature of 63 bytes", [&](Envelope& e) { e.sig = crypto::base64Encode(sig.substr(0, 63)); }, notVerified},
      {"signature of 65 bytes", [&](Envelope& e) { e.sig = crypto::base64Encode(sig + '\0'); }, notVerified},
      {"signature of another envelope", [&](Envelope& e) { e.target = "machine-2"; }, notVerified},
      {"stale and badly signed", [](Envelope& e) { e.issuedAt -= 1'000'000; }, notVerified},
  };
  // Each case edits a fresh copy of good, so edits never add up. Because "stale and badly signed"
  // reports the signature, the signature is checked before freshness.
  for (const auto& c : cases) {
    Envelope env = good;
    c.edit(env);
    EXPECT_EQ(errorOf(check(env)), c.err) << c.what;
  }
  EXPECT_EQ(errorOf(check(good)), "accepted");  // no refusal above used up its nonce
}

TEST_F(Verify, FreshnessWindowIncludesBothLimits) {
  struct Case {
    nanoseconds age;  // now minus IssuedAt; negative is the future
    nanoseconds skew;
    std::string err;
  } cases[] = {
      {300s, 0s, "accepted"},
      {300001ms, 0s, "cmdsign: envelope is older than the freshness window"},
      {-60s, 0s, "accepted"},
      {-60001ms, 0s, "cmdsign: issued_at is in the future beyond the allowed skew"},
      {-5s, 5s, "accepted"},
      {-5001ms, 5s, "cmdsign: issued_at is in the future beyond the allowed skew"},
      // The clock is finer than IssuedAt: half a millisecond past the limit is past it.
      {300s + 500us, 0s, "cmdsign: envelope is older than the freshness window"},
      {-60s - 500us, 0s, "cmdsign: issued_at is in the future beyond the allowed skew"},
  };
  // Gives each case its own nonce, so no case is refused as a replay of an earlier one.
  int n = 0;
  for (const auto& c : cases) {
    // Signs at kNow, then moves the clock by age: for example, an age of 300001ms puts now 1 ms
    // past kNow + 300 s. With skew 0 the future limit is 60 s; a skew of 5 s makes it 5 s.
    now_ = kNow;
    const Envelope env = signedEnvelope(ed_, "ed", "fresh-" + std::to_string(n++));
    now_ = kNow + std::chrono::duration_cast<WallTime::duration>(c.age);
    EXPECT_EQ(errorOf(check(env, kMaxAge, c.skew)), c.err) << c.age.count() << "ns, skew " << c.skew.count();
  }
}

// A maxAge of zero turns the freshness check off, so issuedAt 0 and INT64_MAX are both accepted.
// The first call passes no cache, so nothing is recorded for "old".
TEST_F(Verify, WithoutMaxAgeAnyIssueTimeIsAccepted) {
  const Envelope env = signedEnvelope(ed_, "ed", "old", [](Envelope& e) { e.issuedAt = 0; });
  EXPECT_EQ(errorOf(verify(keyring_, env, clock_, 0s, 0s, nullptr, nullptr)), "accepted");
  const Envelope far = signedEnvelope(ed_, "ed", "far", [](Envelope& e) { e.issuedAt = INT64_MAX; });
  EXPECT_EQ(errorOf(check(far, 0s)), "accepted");  // its expiry saturates instead of wrapping
  // The cache kept the nonce despite the extreme issuedAt, so the same envelope is refused the
  // second time.
  EXPECT_EQ(errorOf(check(far, 0s)), "cmdsign: nonce has already been used (replay)");
}

// An empty Clock makes verify read system time; stale is dated 301 s back, one second outside
// kMaxAge.
TEST_F(Verify, WithoutAClockUsesTheSystemClock) {
  now_ = std::chrono::system_clock::now();
  const Envelope fresh = signedEnvelope(ed_, "ed", "sys-1");
  now_ -= 301s;
  const Envelope stale = signedEnvelope(ed_, "ed", "sys-2");
  EXPECT_TRUE(verify(keyring_, fresh, {}, kMaxAge, 0s, nullptr, nullptr));
  EXPECT_EQ(errorOf(verify(keyring_, stale, {}, kMaxAge, 0s, nullptr, nullptr)),
            "cmdsign: envelope is older than the freshness window");
}

// The cache matches on the nonce alone: another key, algorithm and command still count as a
// replay, and an empty nonce is spent like any other.
TEST_F(Verify, ANonceIsUsedOnceWhateverElseDiffers) {
  const std::string replay = "cmdsign: nonce has already been used (replay)";
  EXPECT_EQ(errorOf(check(signedEnvelope(ed_, "ed", "same"))), "accepted");
  EXPECT_EQ(errorOf(check(signedEnvelope(ed_, "ed", "same"))), replay);
  EXPECT_EQ(errorOf(check(signedEnvelope(p256_, "p256", "same", [](Envelope& e) { e.command = "other"; }))), replay);
  EXPECT_EQ(errorOf(check(signedEnvelope(ed_, "ed", ""))), "accepted");
  EXPECT_EQ(errorOf(check(signedEnvelope(ed_, "ed", ""))), replay);
}

// Both refusals leave the nonce "spare" unrecorded, so a valid envelope with it is accepted
// afterwards.
TEST_F(Verify, ANonceIsSpentOnlyByAnAcceptedEnvelope) {
  Envelope forged = signedEnvelope(ed_, "ed", "spare");
  forged.target = "elsewhere";
  EXPECT_EQ(errorOf(check(forged)), "cmdsign: signature does not verify");
  Envelope stale = signedEnvelope(ed_, "ed", "spare", [](Envelope& e) { e.issuedAt -= 400'000; });
  EXPECT_EQ(errorOf(check(stale)), "cmdsign: envelope is older than the freshness window");
  EXPECT_EQ(errorOf(check(signedEnvelope(ed_, "ed", "spare"))), "accepted");
}

// A replay at the last instant the freshness window admits must not pass.
TEST_F(Verify, ReplayAtTheEdgeOfTheWindowIsRefused) {
  const Envelope env = signedEnvelope(ed_, "ed", "edge");
  EXPECT_EQ(errorOf(check(env)), "accepted");
  // At exactly kNow + kMaxAge the envelope is still fresh, so only the cache can refuse it; its
  // entry must last through the window's inclusive end.
  now_ = kNow + kMaxAge;
  EXPECT_EQ(errorOf(check(env)), "cmdsign: nonce has already been used (replay)");
  // One millisecond later, freshness refuses the envelope before the cache is consulted.
  now_ = kNow + kMaxAge + 1ms;
  EXPECT_EQ(errorOf(check(env)), "cmdsign: envelope is older than the freshness window");
}

TEST_F(Verify, CounterCheckSeesKeyAndCounterAfterEverythingElse) {
  // Records each call and returns either success or a fixed error, depending on refuse.
  struct Recording : CounterCheck {
    core::Status check(std::string_view keyId, int64_t counter) override {
      calls.emplace_back(std::string(keyId), counter);
      return refuse ? core::fail("counter went backwards") : core::ok();
    }
    std::vector<std::pair<std::string, int64_t>> calls;
    bool refuse = false;
  } counter;
  // A negative counter is passed through to the check unchanged.
  Envelope env = signedEnvelope(ed_, "ed", "c1", [](Envelope& e) { e.counter = -7; });
  EXPECT_EQ(errorOf(check(env, kMaxAge, 0s, &counter)), "accepted");
  ASSERT_EQ(counter.calls.size(), 1u);
  EXPECT_EQ(counter.calls[0], std::make_pair(std::string("ed"), int64_t{-7}));

  EXPECT_FALSE(check(env, kMaxAge, 0s, &counter));  // replay: refused before the counter
  // The count is still one, so a replayed envelope never reached the counter.
  EXPECT_EQ(counter.calls.size(), 1u);

  counter.refuse = true;
  // The counter's own error text comes back from verify unchanged.
  EXPECT_EQ(errorOf(check(signedEnvelope(ed_, "ed", "c2"), kMaxAge, 0s, &counter)), "counter went backwards");
}

}  // namespace
}  // namespace pontis::cmdsign
