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
  // Commands issued before this instant may have been served by a process
  // before this one (the cache forgets on a restart): they are refused.
  virtual WallTime knownSince() const = 0;
};

class MemReplayCache : public ReplayCache {
 public:
  MemReplayCache();  // on the system clock
  // Knows the nonces of commands issued from its making on.
  explicit MemReplayCache(Clock now) : now_(std::move(now)), since_(now_()) {}

  // A nonce counts as used up to and including its expiry instant.
  core::Status checkAndAdd(std::string_view nonce, WallTime expiresAt) override;
  WallTime knownSince() const override { return since_; }

 private:
  std::mutex mu_;
  std::map<std::string, WallTime, std::less<>> seen_;
  Clock now_;
  WallTime since_;
};

// The one cache the host keeps for its whole life (never persisted), made
// when the process starts.
MemReplayCache& processReplayCache();

}  // namespace pontis::cmdsign
