/*
 * Tests the concurrency primitives. waitFirst takes wait sources such as OneShot, Timer and a
 * Context's done source and blocks until one is ready. Channel is a bounded queue offering
 * non-blocking, drop-oldest and context-aware blocking send and receive. Task runs a function on
 * its own thread with a Context that stop cancels.
 */
#include "core/wait.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/channel.hpp"
#include "core/context.hpp"
#include "core/task.hpp"

namespace pontis::core {
namespace {

using namespace std::chrono_literals;

TEST(WaitFirst, AnswersTheFirstReadySourceOrTimeout) {
  OneShot a, b;
  // waitFirst returns the list index of a ready source, or -1 when the timeout passes first.
  EXPECT_EQ(waitFirst({&a, &b}, 10ms), -1);
  b.fire();
  EXPECT_EQ(waitFirst({&a, &b}, 10ms), 1);
  a.fire();
  // Both sources are ready now, and the lower index is returned.
  EXPECT_EQ(waitFirst({&a, &b}), 0) << "list order breaks ties";
}

TEST(WaitFirst, WakesOnAnotherThreadsSignal) {
  OneShot s;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    s.fire();
  });
  auto start = SteadyClock::now();
  EXPECT_EQ(waitFirst({&s}, 5s), 0);
  // The bound is far below the 5s timeout, so the wait must have ended on the fire and not on the
  // timeout.
  EXPECT_LT(SteadyClock::now() - start, 2s);
  t.join();
}

TEST(WaitFirst, TimerBecomesReadyByItself) {
  OneShot never;
  auto start = SteadyClock::now();  // before arming, so the timer cannot predate it
  // The timer becomes ready by itself after 30ms, with no call to fire.
  auto timer = Timer::after(30ms);
  EXPECT_EQ(waitFirst({&never, &timer}), 1);
  EXPECT_GE(SteadyClock::now() - start, 30ms);
}

TEST(OneShot, FiresOnce) {
  OneShot s;
  EXPECT_TRUE(s.fire());
  // Only the first fire reports a change; later calls return false and the source stays ready.
  EXPECT_FALSE(s.fire());
  EXPECT_TRUE(s.ready());
}

TEST(Channel, TrySendRespectsCapacityAndClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.trySend(2));
  EXPECT_FALSE(ch.trySend(3));
  EXPECT_EQ(*ch.tryRecv(), 1);
  ch.close();
  EXPECT_FALSE(ch.trySend(4));
  auto ctx = Context::background();
  auto r = ch.recv(ctx);
  ASSERT_TRUE(r);
  // After close, items already queued drain first; only then does recv report kClosed.
  EXPECT_EQ(*r.value, 2) << "items sent before close are still delivered";
  EXPECT_EQ(ch.recv(ctx).status, RecvStatus::kClosed);
}

TEST(Channel, DropOldestKeepsTheNewest) {
  Channel<int> ch(3);
  int dropped = 0;
  for (int i = 0; i < 10; ++i) dropped += ch.sendDropOldest(i) ? 1 : 0;
  // With capacity 3, sending 0 through 9 evicts the oldest item on each of the last seven sends,
  // leaving 7, 8 and 9.
  EXPECT_EQ(dropped, 7);
  EXPECT_EQ(*ch.tryRecv(), 7);
  EXPECT_EQ(*ch.tryRecv(), 8);
  EXPECT_EQ(*ch.tryRecv(), 9);
}

TEST(Channel, RecvEndsOnTimeoutOrCancellation) {
  Channel<int> ch(1);
  auto [ctx, cancel] = withCancel(Context::background());
  // With a timeout and nothing queued, recv reports kTimeout; without one it blocks until the
  // other thread cancels the context.
  EXPECT_EQ(ch.recv(ctx, 10ms).status, RecvStatus::kTimeout);
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_EQ(ch.recv(ctx).status, RecvStatus::kCanceled);
  t.join();
}

TEST(Channel, BlockingSendWaitsForRoomAndManyProducersLoseNothing) {
  Channel<int> ch(4);
  auto ctx = Context::background();
  constexpr int kPerProducer = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.send(ctx, i));
    });
  }
  long sum = 0;
  for (int n = 0; n < 3 * kPerProducer; ++n) {
    auto r = ch.recv(ctx, 5s);
    ASSERT_TRUE(r);
    sum += *r.value;
  }
  for (auto& t : producers) t.join();
  // Three producers each send 0..499 into a 4-slot channel, so sends must wait for room; the sum 3
  // * 500 * 499 / 2 = 374250 shows no item was lost or duplicated.
  EXPECT_EQ(sum, 3L * kPerProducer * (kPerProducer - 1) / 2);
}

TEST(Task, RunsOnItsOwnThreadAndStopsOnCancel) {
  std::atomic<bool> sawCancel{false};
  Task t(Context::background(), [&sawCancel](const Context& ctx) {
    waitFirst({&ctx.doneSource()});
    sawCancel = ctx.done();
  });
  EXPECT_TRUE(t.running());
  // stop cancels the task's context and waits for its thread, so sawCancel is already set when it
  // returns.
  t.stop();
  EXPECT_TRUE(sawCancel);
  EXPECT_FALSE(t.running());
  EXPECT_TRUE(t.finished().ready());
}

}  // namespace
}  // namespace pontis::core
