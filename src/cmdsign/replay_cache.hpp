// Remembers the nonces of accepted commands until their envelopes go stale.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace pontis::cmdsign {

using WallTime = std::chrono::system_clock::time_point;
// Wall-clock time; injectable so freshness and expiry can be tested.
using Clock = std::function<WallTime()>;

class ReplayCache {
 public:
  virtual ~ReplayCache() = default;
  // Records nonce until expiresAt; fails when it is still recorded.
  virtual core::Status checkAndAdd(std::string_view nonce, WallTime expiresAt) = 0;
};

class MemReplayCache : public ReplayCache {
 public:
  MemReplayCache();  // on the system clock
  explicit MemReplayCache(Clock now) : now_(std::move(now)) {}

  // A nonce counts as used up to and including its expiry instant.
  core::Status checkAndAdd(std::string_view nonce, WallTime expiresAt) override;

 private:
  std::mutex mu_;
  std::map<std::string, WallTime, std::less<>> seen_;
  Clock now_;
};

// The one cache the host keeps for its whole life (never persisted).
MemReplayCache& processReplayCache();

}  // namespace pontis::cmdsign
