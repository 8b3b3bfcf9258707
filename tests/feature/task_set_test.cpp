#include "feature/task_set.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/feature/test_feature.hpp"

namespace pontis::feature {
namespace {

using namespace std::chrono_literals;

// Waits until the set holds at most n tasks.
bool settlesTo(const TaskSet& set, size_t n) {
  for (int i = 0; i < 500 && set.size() > n; ++i) std::this_thread::sleep_for(2ms);
  return set.size() <= n;
}

TEST(TaskSet, EndedTasksAreJoinedAndDroppedAsTheyEnd) {
  TaskSet set;
  const auto parent = core::Context::background();
  const int threadsBefore = testing::processThreads();
  const int64_t vmBefore = testing::processVmKib();
  std::atomic<int> ran{0};
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(set.spawn(parent, [&](const core::Context&) { ran++; }));
  }
  for (int i = 0; i < 2000 && ran < 10000; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran, 10000);
  EXPECT_TRUE(settlesTo(set, 0)) << set.size();
  // A dropped task's thread may still be on its way out (slow under the
  // sanitizers); one never joined would stay for good.
  EXPECT_TRUE(pontis::testing::eventually([&] { return testing::processThreads() <= threadsBefore + 1; }))
      << testing::processThreads() << " threads, " << threadsBefore << " before";  // + the reaper
  // A thread never joined keeps its stack mapped: 10,000 of them would map about
  // 80 GiB. (The allocator's per-thread arenas reserve some address space,
  // bounded by the number of cores.) Resident memory is bench/feature's to
  // measure: under the sanitizers it grows with their own bookkeeping.
  EXPECT_LT(testing::processVmKib() - vmBefore, 16 * 1024 * 1024);
}

TEST(TaskSet, StopCancelsTheRunningAndRefusesNewOnes) {
  TaskSet set;
  std::atomic<int> cancelled{0};
  for (int i = 0; i < 3; ++i) {
    set.spawn(core::Context::background(), [&](const core::Context& c) {
      if (!c.sleepFor(1h)) cancelled++;
    });
  }
  set.spawn(core::Context::background(), [](const core::Context&) {});  // ends at once
  EXPECT_TRUE(settlesTo(set, 3));
  set.stopAll();
  EXPECT_EQ(cancelled, 3);
  EXPECT_EQ(set.size(), 0u);
  bool ran = false;
  EXPECT_FALSE(set.spawn(core::Context::background(), [&](const core::Context&) { ran = true; }));
  EXPECT_FALSE(ran);
}

// Tasks that spawn tasks while others end and the set stops: nothing is left
// running and nothing is joined twice (the sanitizers watch this one).
TEST(TaskSet, SpawnsFromTasksRaceWithTheStop) {
  for (int round = 0; round < 20; ++round) {
    TaskSet set;
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i) {
      set.spawn(core::Context::background(), [&](const core::Context&) {
        ran++;
        set.spawn(core::Context::background(), [&](const core::Context& c) {
          ran++;
          c.sleepFor(std::chrono::microseconds(round * 50));
        });
      });
    }
    set.stopAll();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_GE(ran, 20);
  }
}

}  // namespace
}  // namespace pontis::feature
