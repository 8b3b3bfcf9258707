// Whether an envelope was signed by a pinned key, is fresh and is new.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "cmdsign/envelope.hpp"
#include "cmdsign/keyring.hpp"
#include "cmdsign/replay_cache.hpp"
#include "core/error.hpp"

namespace pontis::cmdsign {

inline constexpr std::chrono::seconds kDefaultSkew{60};

// Optional check of a per-key counter (no command of this program uses one).
class CounterCheck {
 public:
  virtual ~CounterCheck() = default;
  virtual core::Status check(std::string_view keyId, int64_t counter) = 0;
};

// Success means accepted. An empty clock is the system clock; maxAge <= 0
// skips the freshness check; skew 0 means kDefaultSkew; replay and counter
// may be null. The nonce is recorded only once everything before it passed.
core::Status verify(const Keyring& keyring, const Envelope& env, const Clock& clock, std::chrono::nanoseconds maxAge,
                    std::chrono::nanoseconds skew, ReplayCache* replay, CounterCheck* counter);

}  // namespace pontis::cmdsign
