#include "feature/input_event.hpp"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pontis::feature {
namespace {

using ::testing::ElementsAre;

TEST(SecretKeyEvents, OneExactCharacterPerKey) {
  auto evs = secretKeyEvents("aB\tc\r\n€!");
  std::vector<std::string> keys;
  for (const auto& e : evs) {
    EXPECT_EQ(e.kind, InputKind::kKey);
    EXPECT_EQ(e.key.type, "press");
    EXPECT_TRUE(e.secret);
    keys.push_back(e.key.key);
  }
  EXPECT_THAT(keys, ElementsAre("a", "B", "tab", "c", "enter", "€", "!"));
}

TEST(EnqueueInput, FullQueueDropsTheOldest) {
  InputQueue q(kInputQueueSize);
  for (int i = 0; i < 257; ++i) {
    InputEvent e;
    e.mouse.x = i;
    enqueueInput(q, e);
  }
  EXPECT_EQ(q.size(), 256u);
  EXPECT_EQ(q.tryRecv()->mouse.x, 1);
  int last = -1;
  while (auto e = q.tryRecv()) last = e->mouse.x;
  EXPECT_EQ(last, 256);
}

TEST(TypeSecret, WaitsForRoomInsteadOfDroppingKeys) {
  InputQueue q(kInputQueueSize);
  for (int i = 0; i < 200; ++i) enqueueInput(q, InputEvent{});
  std::string text(300, 'x');
  text[299] = 'Z';
  std::vector<std::string> typed;
  std::thread consumer([&] {
    // Drains slowly while the secret is being typed.
    for (int i = 0; i < 2000 && typed.size() < 300; ++i) {
      if (auto e = q.tryRecv(); e && e->secret) typed.push_back(e->key.key);
      if (q.size() < 100) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  EXPECT_TRUE(
      typeSecretKeys(core::Context::background(), q, text, [&](InputEvent ev) { enqueueInput(q, std::move(ev)); }));
  consumer.join();
  while (auto e = q.tryRecv()) {
    if (e->secret) typed.push_back(e->key.key);
  }
  ASSERT_EQ(typed.size(), 300u);
  EXPECT_EQ(typed.back(), "Z");

  auto [ctx, cancel] = core::withCancel(core::Context::background());
  cancel();
  InputQueue full(kInputQueueSize);
  for (int i = 0; i < 256; ++i) enqueueInput(full, InputEvent{});
  EXPECT_FALSE(typeSecretKeys(ctx, full, "abc", [&](InputEvent ev) { enqueueInput(full, std::move(ev)); }));
  EXPECT_EQ(full.size(), 256u);
  EXPECT_FALSE(full.tryRecv()->secret);
}

}  // namespace
}  // namespace pontis::feature
