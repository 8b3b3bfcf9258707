/*
 * Tests the cancellation Context. withCancel, withTimeout and withDeadline derive children from a
 * parent; cancellation and deadlines flow only downward, and err() keeps the first reason. onDone
 * callbacks run once, and the handles they return stop a callback when released, waiting for one
 * that is already running. sleepFor ends early on cancel, and SignalContext cancels on SIGTERM and
 * restores the previous handler on release. The race test frees the callback's state right after
 * release, so a late write shows up under ASan.
 */
#include "core/context.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace pontis::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesDescendantsButNotParent) {
  auto [parent, cancel_parent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  auto [grandchild, unused] = withCancel(child);
  cancelChild();
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  // is() matches the kCanceled sentinel, not the message text.
  EXPECT_TRUE(is(grandchild.err(), kCanceled));
  EXPECT_EQ(grandchild.err().message(), "context canceled");
}

TEST(Context, DeadlineCancelsWithItsOwnReasonAndChildrenInherit) {
  auto [ctx, cancel] = withTimeout(Context::background(), 30ms);
  auto [child, unused] = withCancel(ctx);
  ASSERT_TRUE(child.deadline().has_value());
  // waitFirst returns the index of the first source to signal; the 30 ms timeout fires well within
  // the 5 s limit.
  EXPECT_EQ(waitFirst({&child.doneSource()}, 5s), 0);
  EXPECT_TRUE(is(ctx.err(), kDeadlineExceeded));
  EXPECT_TRUE(is(child.err(), kDeadlineExceeded)) << "a child ends for its parent's reason";
  // Cancelling after the deadline fired leaves the reason unchanged.
  cancel();
  EXPECT_TRUE(is(ctx.err(), kDeadlineExceeded)) << "the first reason stays";
}

TEST(Context, ChildDeadlineNeverOutlivesParent) {
  auto [parent, c1] = withTimeout(Context::background(), 1s);
  auto [child, c2] = withTimeout(parent, 1h);
  // The child's 1 h timeout is cut to its parent's 1 s deadline.
  EXPECT_EQ(child.deadline(), parent.deadline());
  // A deadline already in the past gives a context that is done at creation.
  auto [past, c3] = withDeadline(Context::background(), SteadyClock::now() - 1s);
  EXPECT_TRUE(past.done());
}

TEST(Context, OnDoneRunsOnceAndCanBeReleased) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::atomic<int> runs{0}, releasedRuns{0};
  auto keep = ctx.onDone([&] { ++runs; });
  {
    // drop is destroyed at the end of this block, which releases its callback, so it never runs.
    auto drop = ctx.onDone([&releasedRuns] { ++releasedRuns; });
  }
  cancel();
  // A second cancel does not run callbacks again.
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(releasedRuns, 0);
  int late = 0;
  // Registering on an ended context runs the callback synchronously inside onDone.
  auto after = ctx.onDone([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on an ended context runs at once";
}

// A callback often points into its registrar's stack frame: once release()
// returns, nothing of the callback may still run.
TEST(Context, ReleaseWaitsForTheCallbackThatIsRunning) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::atomic<bool> entered{false}, finished{false};
  auto hook = ctx.onDone([&] {
    entered = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  // The callback runs on the canceller thread; the main thread spins until it has started, so
  // release() must block for the rest of the 200 ms sleep.
  std::thread canceller([c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  hook.release();
  EXPECT_TRUE(finished) << "release returned while its callback was still running";
  canceller.join();

  // A callback may release its own hook (or another on the cancelling thread) without waiting for itself.
  auto [ctx2, cancel2] = withCancel(Context::background());
  DoneCallback self;
  std::atomic<int> runs{0};
  // self is assigned before cancel2 runs, so the callback can release its own handle without
  // waiting on itself.
  self = ctx2.onDone([&] {
    ++runs;
    self.release();
  });
  cancel2();
  EXPECT_EQ(runs, 1);
}

// Thousands of cancels racing the end of the work they would cancel: the
// state the callback writes is freed right after release (ASan sees a late write).
TEST(Context, CancelRacingReleaseNeverTouchesFreedState) {
  for (int i = 0; i < 1000; ++i) {
    auto [ctx, cancel] = withCancel(Context::background());
    auto owned = std::make_unique<std::atomic<int>>(0);
    // n ranges from 0 to 60 increments, varying how long the callback runs against the racing
    // release.
    auto hook = ctx.onDone([p = owned.get(), n = (i % 7) * 10] {
      for (int k = 0; k < n; ++k) p->fetch_add(1, std::memory_order_relaxed);
      p->store(-1);
    });
    std::thread canceller([c = cancel] { c(); });
    // Yielding on every third pass changes which side tends to win the race.
    if (i % 3 == 0) std::this_thread::yield();
    hook.release();
    // Read before freeing: any value other than 0 or -1 means release returned partway through the
    // callback.
    const int seen = owned->load();
    owned.reset();
    canceller.join();
    EXPECT_TRUE(seen == 0 || seen == -1) << "release returned halfway through the callback: " << seen;
  }
}

TEST(Context, SleepForEndsEarlyOnCancel) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = SteadyClock::now();
  // sleepFor returns false when cut short by cancel, and true when the full time passes, as on the
  // background context.
  EXPECT_FALSE(ctx.sleepFor(10s));
  EXPECT_LT(SteadyClock::now() - start, 5s);
  t.join();
  EXPECT_TRUE(Context::background().sleepFor(1ms));
}

TEST(SignalContext, FirstSignalCancelsAndReleaseRestoresDisposition) {
  struct sigaction before {};
  // Saves SIGTERM's disposition so the handler SignalContext installs can be checked as undone
  // after release.
  sigaction(SIGTERM, nullptr, &before);
  {
    SignalContext hook(Context::background());
    EXPECT_FALSE(hook.context().done());
    ::raise(SIGTERM);
    EXPECT_EQ(waitFirst({&hook.context().doneSource()}, 5s), 0);
    EXPECT_TRUE(is(hook.context().err(), kCanceled));
    hook.release();
  }
  struct sigaction after {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace pontis::core
