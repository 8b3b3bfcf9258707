/*
 * Accepts an envelope only after the version, key lookup, algorithm match and signature check
 * pass. It then applies the freshness window, and only after that records the nonce and checks the
 * counter. Times are held as 128-bit nanoseconds so any int64 issued-at stays in range.
 */
#include "cmdsign/verify.hpp"

#include <limits>

#include "cmdsign/signature.hpp"
#include "cmdsign/signing_base.hpp"
#include "crypto/base64.hpp"

namespace pontis::cmdsign {
namespace {

// Nanoseconds since the epoch, wide enough that an outside IssuedAt cannot
// overflow the arithmetic.
using Wide = __int128;

Wide wideNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
Wide issuedNanos(int64_t issuedAtMs) { return static_cast<Wide>(issuedAtMs) * 1'000'000; }

WallTime saturatedTime(Wide nanos) {
  constexpr Wide kMin = std::numeric_limits<int64_t>::min();
  constexpr Wide kMax = std::numeric_limits<int64_t>::max();
  // Clamps to the int64 nanosecond range before converting, so an expiry beyond the clock's range
  // saturates instead of wrapping.
  const auto clamped = static_cast<int64_t>(nanos < kMin ? kMin : nanos > kMax ? kMax : nanos);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(clamped)));
}

constexpr std::string_view kNotVerified = "cmdsign: signature does not verify";

}  // namespace

core::Status verify(const Keyring& keyring, const Envelope& env, const Clock& clock, std::chrono::nanoseconds maxAge,
                    std::chrono::nanoseconds skew, ReplayCache* replay, CounterCheck* counter) {
  if (env.version != kDomainLabel) return core::fail("cmdsign: unsupported envelope version");
  const auto key = keyring.lookup(env.keyId);
  if (!key) return core::fail("cmdsign: envelope key_id is not in the pinned keyring");
  // A mismatch between the envelope's algorithm and the pinned key's is reported as the same
  // failure as a bad signature.
  if (algOf(env) != key->alg) return core::fail(std::string(kNotVerified));
  auto base = signingBase(env);
  if (!base) return std::unexpected(base.error());
  const auto sig = crypto::base64Decode(env.sig);
  if (!sig || !verifySig(*key, *base, *sig)) return core::fail(std::string(kNotVerified));

  const Wide issued = issuedNanos(env.issuedAt);
  if (maxAge > std::chrono::nanoseconds::zero()) {
    const Wide now = wideNanos(clock ? clock() : std::chrono::system_clock::now());
    const auto effectiveSkew = skew == std::chrono::nanoseconds::zero() ? kDefaultSkew : skew;
    // With skew 0 the default 60 s applies: an envelope issued 61 s ahead of now fails, while one
    // 60 s ahead passes.
    if (issued > now + std::chrono::nanoseconds(effectiveSkew).count()) {
      return core::fail("cmdsign: issued_at is in the future beyond the allowed skew");
    }
    // An envelope exactly maxAge old still passes; one nanosecond older fails.
    if (now - issued > maxAge.count()) return core::fail("cmdsign: envelope is older than the freshness window");
  }
  if (replay) {
    // The skew as passed: with the default the entry lives exactly as long as
    // the envelope stays fresh.
    const WallTime expiresAt = saturatedTime(issued + maxAge.count() + skew.count());
    // A failing replay check returns here, so the counter is never consulted for a replayed nonce.
    if (auto st = replay->checkAndAdd(env.nonce, expiresAt); !st) return st;
  }
  if (counter) {
    if (auto st = counter->check(env.keyId, env.counter); !st) return st;
  }
  return core::ok();
}

}  // namespace pontis::cmdsign
