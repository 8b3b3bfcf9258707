// A peer that floods quick-failing connect requests: every request is
// handled, each supersedes the one before, and a finished request is never
// touched again.
#include "host/connect/presence_dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mq/protocol_records.hpp"

namespace pontis::host {
namespace {

std::string connectFor(const std::string& target, int n) {
  mq::ConsumedMessage m;
  m.event = "remote-desktop";
  m.message = R"({"type":"connect","session_id":"s)" + std::to_string(n) + R"(","target_id":")" + target + R"("})";
  return mq::encode(m);
}

TEST(PresenceDispatcher, AFloodOfQuickFailingConnectsIsSafe) {
  constexpr int kRequests = 1500;
  std::atomic<int> handled{0}, cancelled{0};
  {
    PresenceDispatcher d(
        core::Context::background(),
        [&](const core::Context& ctx, std::string_view) {
          // Fails at once, or a moment later: finishing lands anywhere in the next delivery.
          for (int spin = 0; spin < (handled.load() % 4) * 10; ++spin) std::this_thread::yield();
          if (ctx.done()) ++cancelled;
          ++handled;
        },
        "m-1");
    for (int i = 0; i < kRequests; ++i) d.deliver(connectFor("m-1", i));
  }
  EXPECT_EQ(handled, kRequests) << "every request ran to its end";
}

TEST(PresenceDispatcher, OnlyAConnectForThisDeviceSupersedesTheOneBefore) {
  std::atomic<int> cancelled{0};
  core::OneShot started;
  {
    PresenceDispatcher d(
        core::Context::background(),
        [&](const core::Context& ctx, std::string_view raw) {
          if (raw.find("s0") == std::string_view::npos) return;
          started.fire();
          if (core::waitFirst({&ctx.doneSource()}, std::chrono::seconds(10)) == 0) ++cancelled;
        },
        "m-1");
    d.deliver(connectFor("m-1", 0));
    core::waitFirst({&started});
    d.deliver(connectFor("m-2", 1));  // another device's request
    d.deliver(R"({"event":"other"})");
    EXPECT_FALSE(d.idle());
    EXPECT_EQ(cancelled, 0);
    d.deliver(connectFor("m-1", 2));
    for (int i = 0; i < 500 && cancelled == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(cancelled, 1) << "a newer connect for this device ends the one before";
  }
}

}  // namespace
}  // namespace pontis::host
