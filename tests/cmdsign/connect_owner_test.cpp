/*
 * Tests verifyConnectOwner, which accepts an owner connect request only when a pinned command key
 * signed its fields, it was issued recently and its nonce is new. The fixture pins an Ed25519 key,
 * an ES256 key and one entry that does not decode. It runs time on a settable clock shared by the
 * check and a MemReplayCache. signedRequest builds and signs the envelope the way an operator's
 * tool would, then copies the signed fields into a ConnectSignature. Each test then edits the
 * request, moves the clock or swaps the cache and checks the verdict.
 */
#include "cmdsign/connect_owner.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "cmdsign/test_signer.hpp"

namespace pontis::cmdsign {
namespace {

using namespace std::chrono_literals;

// Integer milliseconds since the epoch, the unit of the envelope's issuedAt.
int64_t millis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

class VerifyConnectOwner : public ::testing::Test {
 protected:
  VerifyConnectOwner() {
    // "broken" is an ES256 entry whose bytes are too short to be a key, used below to show that
    // such a key never verifies.
    security_.commandKeys = {{"ops-ed", ed_.configText()}, {"ops-p256", p256_.configText()}, {"broken", "es256:AAAA"}};
  }

  // A request signed the way an operator's tool signs an owner connect.
  ConnectSignature signedRequest(const testing::TestKey& key, std::string keyId, std::string nonce, bool owner = true) {
    Envelope env;
    env.version = "pontis-cmd-v1";
    env.alg = key.pinned().alg;
    env.command = "remote.connect";
    env.target = "machine-1";
    env.issuedAt = millis(now_);
    env.nonce = nonce;
    env.keyId = keyId;
    env.payload = owner ? R"({"owner":true})" : R"({"owner":false})";
    key.signEnvelope(env);
    // Only these fields travel in the request; version, command and payload are fixed above. The
    // verifier therefore has to rebuild the payload from the owner flag, which is why flipping the
    // flag breaks the signature.
    return {env.target, owner, env.alg, env.keyId, env.nonce, env.issuedAt, env.sig};
  }

  bool check(const ConnectSignature& r) { return verifyConnectOwner(security_, r, clock_, cache_); }

  testing::TestKey ed_ = testing::TestKey::ed25519();
  testing::TestKey p256_ = testing::TestKey::es256();
  config::SecurityConfig security_;
  WallTime now_{1'700'000'000'000ms};
  // The clock reads now_ on every call, so tests move time by assigning now_, and both the check
  // and the cache see the change.
  Clock clock_ = [this] { return now_; };
  // Declared after clock_, so the cache is built from a clock that is already initialised.
  MemReplayCache cache_{clock_};
};

TEST_F(VerifyConnectOwner, SignedOwnerConnects) {
  EXPECT_TRUE(check(signedRequest(ed_, "ops-ed", "a")));
  EXPECT_TRUE(check(signedRequest(p256_, "ops-p256", "b")));
  EXPECT_TRUE(check(signedRequest(ed_, "ops-ed", "c", false)));  // the flag is signed either way
}

TEST_F(VerifyConnectOwner, AnythingChangedAfterSigningIsRefused) {
  struct Case {
    const char* what;
    std::function<void(ConnectSignature&)> edit;
  } cases[] = {
      {"owner flag", [](ConnectSignature& r) { r.owner = false; }},
      {"target", [](ConnectSignature& r) { r.targetId = "machine-2"; }},
      {"key id", [](ConnectSignature& r) { r.keyId = "ops-p256"; }},
      {"algorithm", [](ConnectSignature& r) { r.alg = "es256"; }},
      {"nonce", [](ConnectSignature& r) { r.nonce += "x"; }},
      {"issue time", [](ConnectSignature& r) { r.issuedAt += 1; }},
      {"no signature", [](ConnectSignature& r) { r.sig.clear(); }},
      {"key that did not decode", [](ConnectSignature& r) { r.keyId = "broken"; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case uses its own nonce, so a refusal comes from the edit and not from a replayed
    // nonce.
    auto r = signedRequest(ed_, "ops-ed", "edit-" + std::to_string(n++));
    c.edit(r);
    EXPECT_FALSE(check(r)) << c.what;
  }
}

// Issued at t0 and checked at t0+300s, the request is still accepted, and a second check is
// refused as a replay. A request checked 300001 ms after issue is stale. One dated 60001 ms ahead
// of the clock is refused as well.
TEST_F(VerifyConnectOwner, FreshForFiveMinutesAndOnceOnly) {
  const auto r = signedRequest(ed_, "ops-ed", "once");
  now_ += 300s;  // the last instant it is fresh
  EXPECT_TRUE(check(r));
  EXPECT_FALSE(check(r));
  const auto old = signedRequest(ed_, "ops-ed", "old");
  now_ += 300001ms;
  EXPECT_FALSE(check(old));
  const auto early = signedRequest(ed_, "ops-ed", "early");
  now_ -= 60001ms;
  EXPECT_FALSE(check(early));
}

// The nonces live in memory only: a process that crashed and was restarted
// has forgotten what it served, so a captured command issued before the
// restart is refused rather than served a second time.
TEST_F(VerifyConnectOwner, ACommandIssuedBeforeARestartIsNotServedAgain) {
  const auto r = signedRequest(ed_, "ops-ed", "captured");
  EXPECT_TRUE(check(r)) << "served by the process before the restart";
  now_ += 1s;
  // The new cache shares the clock and starts 1 s after r was issued, so r is still inside its
  // five minutes yet is refused.
  MemReplayCache restarted{clock_};
  EXPECT_FALSE(verifyConnectOwner(security_, r, clock_, restarted)) << "replayed after the restart";
  // Commands issued since the start are served, once.
  const auto fresh = signedRequest(ed_, "ops-ed", "fresh");
  EXPECT_TRUE(verifyConnectOwner(security_, fresh, clock_, restarted));
  EXPECT_FALSE(verifyConnectOwner(security_, fresh, clock_, restarted));
}

TEST_F(VerifyConnectOwner, NeedsPinnedKeysThatDecode) {
  // Only the key named by keyId has to decode. With no keys, or with that key undecodable, the
  // request fails, but an unrelated undecodable entry does not stop it.
  const auto r = signedRequest(ed_, "ops-ed", "keys");
  security_.commandKeys.clear();
  EXPECT_FALSE(check(r));
  security_.commandKeys = {{"ops-ed", "ed25519:not base64"}};
  EXPECT_FALSE(check(r));
  security_.commandKeys = {{"ops-ed", ed_.configText()}, {"other", "rsa:AAAA"}};
  EXPECT_TRUE(check(r));
}

TEST_F(VerifyConnectOwner, ByDefaultOnTheSystemClockAndTheProcessCache) {
  // The two-argument overload uses the system clock and the process-wide replay cache, so these
  // nonces must not be used by any other test in the process. now_ only sets the issue time here:
  // moving it back 301 s makes the new request stale against the real clock.
  now_ = std::chrono::system_clock::now();
  const auto r = signedRequest(p256_, "ops-p256", "default-env");
  EXPECT_TRUE(verifyConnectOwner(security_, r));
  EXPECT_FALSE(verifyConnectOwner(security_, r));
  now_ -= 301s;
  EXPECT_FALSE(verifyConnectOwner(security_, signedRequest(p256_, "ops-p256", "default-env-stale")));
}

}  // namespace
}  // namespace pontis::cmdsign
