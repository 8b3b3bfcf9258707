/*
 * Checks a connect request's "owner" claim by rebuilding a signed envelope from the request and
 * handing it to the shared verifier. It then rejects any request issued before the replay cache's
 * start time.
 */
#include "cmdsign/connect_owner.hpp"

#include "cmdsign/verify.hpp"

namespace pontis::cmdsign {
namespace {

// Passed to verify as the oldest accepted request age.
constexpr std::chrono::seconds kConnectMaxAge{300};

}  // namespace

bool verifyConnectOwner(const config::SecurityConfig& security, const ConnectSignature& request) {
  // Uses the default clock and the process-wide replay cache.
  return verifyConnectOwner(security, request, {}, processReplayCache());
}

bool verifyConnectOwner(const config::SecurityConfig& security, const ConnectSignature& request, const Clock& clock,
                        ReplayCache& replay) {
  // Without a signature or any configured key, the answer is no and verify is never called.
  if (request.sig.empty() || security.commandKeys.empty()) return false;
  MapKeyring keyring;
  for (const auto& [id, text] : security.commandKeys) {
    // Keys whose text does not decode are skipped rather than failing the whole check.
    if (auto key = decodePinnedKey(text)) keyring.keys.emplace(id, std::move(*key));
  }
  Envelope env;
  env.version = kDomainLabel;
  env.alg = request.alg;
  env.command = "remote.connect";
  env.target = request.targetId;
  env.issuedAt = request.issuedAt;
  env.nonce = request.nonce;
  env.keyId = request.keyId;
  // The command and payload are fixed here, not taken from the request, so the check covers
  // exactly the owner flag.
  env.payload = request.owner ? R"({"owner":true})" : R"({"owner":false})";
  env.sig = request.sig;
  // verify is given the replay cache, so a nonce it has seen before is refused.
  if (!verify(keyring, env, clock, kConnectMaxAge, std::chrono::nanoseconds::zero(), &replay, nullptr)) return false;
  // Issued before the cache started: it may have been served before a restart.
  return request.issuedAt >=
         std::chrono::duration_cast<std::chrono::milliseconds>(replay.knownSince().time_since_epoch()).count();
}

}  // namespace pontis::cmdsign
