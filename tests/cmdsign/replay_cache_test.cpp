/*
 * Tests MemReplayCache, whose checkAndAdd admits a nonce once and refuses it until the given
 * expiry has passed on the cache's clock. The fixture's clock reads now_, so tests step time by
 * assigning it. The last two tests use the system clock: one has threads race on the same nonces,
 * and one checks that processReplayCache returns one shared cache.
 */
#include "cmdsign/replay_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pontis::cmdsign {
namespace {

using namespace std::chrono_literals;

class MemReplayCacheTest : public ::testing::Test {
 protected:
  core::Status add(std::string_view nonce, WallTime expiresAt) { return cache_.checkAndAdd(nonce, expiresAt); }

  const WallTime start_{1'700'000'000'000ms};
  WallTime now_ = start_;
  MemReplayCache cache_{[this] { return now_; }};
};

TEST_F(MemReplayCacheTest, ANonceIsSeenUpToAndIncludingItsExpiry) {
  const WallTime expiry = start_ + 300s;
  ASSERT_TRUE(add("n", expiry));
  // Refused at the start, one nanosecond before expiry and at expiry itself, so an entry holds
  // while now <= expiry. Each refusal offers a later expiry, which must not be stored.
  for (WallTime t : {start_, expiry - 1ns, expiry}) {
    now_ = t;
    auto st = add("n", expiry + 1h);
    ASSERT_FALSE(st) << (t - start_).count();
    EXPECT_EQ(st.error().message(), "cmdsign: nonce has already been used (replay)");
  }
  now_ = expiry + 1ns;  // the refusals above did not extend the entry
  EXPECT_TRUE(add("n", now_ + 300s));
  EXPECT_FALSE(add("n", now_ + 300s));
}

TEST_F(MemReplayCacheTest, NoncesAreIndependentAndExpiredOnesAreForgotten) {
  EXPECT_TRUE(add("a", start_ + 10s));
  EXPECT_TRUE(add("b", start_ + 20s));
  // The empty string is an ordinary nonce.
  EXPECT_TRUE(add("", start_ + 10s));
  now_ = start_ + 15s;
  // At 15 s, "a" and "" (both expired at 10 s) can be added again, while "b" (expiring at 20 s)
  // still blocks.
  EXPECT_TRUE(add("a", start_ + 30s));
  EXPECT_TRUE(add("", start_ + 30s));
  EXPECT_FALSE(add("b", start_ + 30s));
  // An entry that expired before it was added does not hold the nonce.
  EXPECT_TRUE(add("late", start_));
  EXPECT_TRUE(add("late", start_));
}

TEST(MemReplayCache, ConcurrentUsesOfOneNonceAdmitOne) {
  MemReplayCache cache;  // system clock
  const WallTime expiry = std::chrono::system_clock::now() + 1h;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  // Eight threads each try nonces 0 to 99, so one admission per nonce totals 100; a higher count
  // means two threads won the same nonce.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 100; ++k) {
        if (cache.checkAndAdd("nonce-" + std::to_string(k), expiry)) admitted.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 100);
}

TEST(MemReplayCache, TheProcessCacheIsOneCache) {
  const WallTime expiry = std::chrono::system_clock::now() + 1h;
  EXPECT_TRUE(processReplayCache().checkAndAdd("process-cache-test", expiry));
  EXPECT_FALSE(processReplayCache().checkAndAdd("process-cache-test", expiry));
}

}  // namespace
}  // namespace pontis::cmdsign
