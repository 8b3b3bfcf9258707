#include "cmdsign/replay_cache.hpp"

namespace pontis::cmdsign {

MemReplayCache::MemReplayCache() : MemReplayCache([] { return std::chrono::system_clock::now(); }) {}

core::Status MemReplayCache::checkAndAdd(std::string_view nonce, WallTime expiresAt) {
  std::lock_guard lock(mu_);
  const WallTime t = now_();
  std::erase_if(seen_, [&](const auto& entry) { return entry.second < t; });
  // What the sweep leaves has t <= expiry. The expiry instant itself must
  // still count: the freshness window admits an envelope exactly max age old.
  if (seen_.contains(nonce)) return core::fail("cmdsign: nonce has already been used (replay)");
  seen_.insert_or_assign(std::string(nonce), expiresAt);
  return core::ok();
}

MemReplayCache& processReplayCache() {
  static MemReplayCache cache;
  return cache;
}

namespace {
// Made before main: its start is the process's.
[[maybe_unused]] const MemReplayCache& kMadeAtStart = processReplayCache();
}  // namespace

}  // namespace pontis::cmdsign
