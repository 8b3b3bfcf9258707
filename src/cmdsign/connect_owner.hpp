// Whether a connect request's "owner" claim carries a valid operator signature.
#pragma once

#include <cstdint>
#include <string>

#include "cmdsign/replay_cache.hpp"
#include "config/config.hpp"

namespace pontis::cmdsign {

// The members of a connect request that the signature covers or carries.
struct ConnectSignature {
  std::string targetId;
  bool owner = false;
  std::string alg;
  std::string keyId;
  std::string nonce;
  int64_t issuedAt = 0;  // Unix milliseconds
  std::string sig;
};

// Yes only for a request signed by a key of security.commandKeys (keys that do
// not decode are left out), issued within the last 300 s (60 s of skew into
// the future), with a nonce not seen before, and not issued before the
// replay cache started (a restarted process has forgotten what it served).
// Logs nothing.
bool verifyConnectOwner(const config::SecurityConfig& security, const ConnectSignature& request);
// The same on a given clock and replay cache.
bool verifyConnectOwner(const config::SecurityConfig& security, const ConnectSignature& request, const Clock& clock,
                        ReplayCache& replay);

}  // namespace pontis::cmdsign
