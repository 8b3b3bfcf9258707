// How the assistant's steps meet the session: input handed over no faster than
// the session's queue drains, and step reports as "ai.step" events.
#include "ai/assistant_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace pontis::ai {
namespace {

using namespace std::chrono_literals;

feature::InputEvent key(const std::string& k) {
  feature::InputEvent ev;
  ev.kind = feature::InputKind::kKey;
  ev.key.key = k;
  return ev;
}

// A long action never pushes its own first events out of the drop-oldest queue.
TEST(HandInputTest, WaitsWhileTheQueueIsHalfFullAndNeverDrops) {
  feature::InputQueue queue(feature::kInputQueueSize);
  auto enqueue = [&](feature::InputEvent ev) { feature::enqueueInput(queue, std::move(ev)); };
  auto sender = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) {
      if (!handInput(core::Context::background(), &queue, enqueue, key(std::to_string(i)))) return false;
    }
    return true;
  });
  // Nothing drains yet: the sender stops at the pace limit.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(queue.size(), feature::kSecretPaceLimit);
  int next = 0;
  while (next < 1000) {
    auto got = queue.recv(core::Context::background(), 5s);
    ASSERT_TRUE(got);
    ASSERT_EQ(got.value->key.key, std::to_string(next)) << "an event was dropped or reordered";
    ++next;
  }
  EXPECT_TRUE(sender.get());
}

TEST(HandInputTest, AnEndedSessionStopsTheWait) {
  feature::InputQueue queue(feature::kInputQueueSize);
  auto enqueue = [&](feature::InputEvent ev) { feature::enqueueInput(queue, std::move(ev)); };
  for (size_t i = 0; i < feature::kSecretPaceLimit; ++i) enqueue(key("x"));
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return handInput(c, &queue, enqueue, key("late")); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(queue.size(), feature::kSecretPaceLimit);
}

TEST(AiStepEventTest, CarriesTheReportedMembersOnly) {
  StepInfo s;
  s.description = "relay error";
  s.gated = true;
  s.text = "t";
  s.errMsg = "relay /api/v1/ai/computer: 502 x";
  s.modelText = "model's reasoning";
  s.reply = "Yes";
  EXPECT_EQ(mq::encode(aiStepEvent(s)),
            R"({"session_id":"","seq":0,"description":"relay error","gated":true,"text":"t",)"
            R"("error":"relay /api/v1/ai/computer: 502 x"})");
}

}  // namespace
}  // namespace pontis::ai
