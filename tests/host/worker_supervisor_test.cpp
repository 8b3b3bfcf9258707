/*
 * Tests decideRespawn and serve, the loop that keeps a remote worker running. serve waits for the
 * current worker and uses its run time and the count of fast failures to respawn at once, back
 * off, or give up. Each relaunch gets a fresh ticket. FakeWorld supplies a SupervisorEnv with a
 * fake clock, so sleeps and waits take no real time, and records events in call order. firstPid 99
 * is the worker already running when serve starts, and new launches get pids from 100.
 */
#include "host/worker_process/worker_supervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace pontis::host {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Worker processes that live for scripted durations on a fake clock.
struct FakeWorld {
  // The fake clock, advanced only by sleep and waitExit.
  core::TimePoint t{};
  // Lifetimes are used in waiting order, pid 99 first; past the end of the list each worker lives
  // 1 s.
  std::vector<core::Duration> lifetimes;  // per waited worker, in order; default 1 s
  size_t waited = 0;
  int nextPid = 100;
  std::vector<std::string> events;
  std::vector<std::vector<std::string>> launches;
  std::vector<std::vector<std::string>> envs;
  int ticketFailuresLeft = 0;
  bool launchFails = false;

  SupervisorEnv env() {
    SupervisorEnv e;
    e.now = [this] { return t; };
    // Advances the clock by the delay and reports whether the context is still live; a false
    // return makes serve stop.
    e.sleep = [this](const core::Context& ctx, core::Duration d) {
      events.push_back("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
      t += d;
      return !ctx.done();
    };
    // A pid of zero or less is recorded but uses no lifetime, which is how a failed launch shows
    // up as "wait 0".
    e.waitExit = [this](int pid) {
      events.push_back("wait " + std::to_string(pid));
      if (pid <= 0) return;
      t += waited < lifetimes.size() ? lifetimes[waited] : core::Duration(1s);
      ++waited;
    };
    e.kill = [this](int pid) { events.push_back("kill " + std::to_string(pid)); };
    e.privileged = [](auto&, auto&) -> core::Result<int> { return core::fail("SYSTEM console launch not supported"); };
    // Records argv and extraEnv for each launch and hands out pids counting up from 100, unless
    // launchFails is set.
    e.session = [this](const std::vector<std::string>& argv, const platform::LaunchOptions& o) -> core::Result<int> {
      if (launchFails) return core::fail("session launch not supported on this platform");
      launches.push_back(argv);
      envs.push_back(o.extraEnv);
      events.push_back("launch " + std::to_string(nextPid));
      return nextPid++;
    };
    return e;
  }
};

struct SupervisorTest : ::testing::Test {
  FakeWorld world;
  std::shared_ptr<core::MemorySink> sink = std::make_shared<core::MemorySink>();
  core::Logger log{std::make_shared<core::TextHandler>(sink, core::Level::kDebug)};
  int gaveUp = 0;
  std::vector<int> respawned;
  int tickets = 0;

  // The newTicket callback fails the first ticketFailuresLeft calls and then numbers the tickets
  // from 1, and extraArgs are expected at the end of each launch line.
  ServeOptions opts() {
    ServeOptions o;
    o.executable = "/usr/bin/pontis-remote";
    o.mqServer = "ws://mq";
    o.params.sessionId = "s1";
    o.extraArgs = {"--exec=off"};
    o.firstPid = 99;
    o.newTicket = [this]() -> core::Result<std::string> {
      if (world.ticketFailuresLeft > 0) {
        --world.ticketFailuresLeft;
        return core::fail("ticket request (agent) timed out");
      }
      return "ticket-" + std::to_string(++tickets);
    };
    o.onRespawn = [this](int pid, bool) { respawned.push_back(pid); };
    o.giveUp = [this] { ++gaveUp; };
    return o;
  }
  std::vector<std::string> sleeps() const {
    std::vector<std::string> out;
    for (auto& e : world.events) {
      if (e.starts_with("sleep")) out.push_back(e);
    }
    return out;
  }
};

// A 5 s run counts as long, so the delay is zero and the count resets to 0. A 4999 ms run is fast:
// with 0 earlier failures it waits 2 s, and with 3 it waits 16 s, doubling each time. With 4
// earlier failures the next fast exit gives up.
TEST(DecideRespawn, Schedule) {
  EXPECT_EQ(decideRespawn(5s, 3).delay, core::Duration::zero());
  EXPECT_EQ(decideRespawn(5s, 3).failures, 0);
  EXPECT_EQ(decideRespawn(4999ms, 0).delay, core::Duration(2s));
  EXPECT_EQ(decideRespawn(0s, 3).delay, core::Duration(16s));
  EXPECT_TRUE(decideRespawn(0s, 4).giveUp);
}

// Every worker lives 1 s. Pid 99 and launches 100 to 103 each fail fast, each followed by a sleep
// of 2, 4, 8 and 16 s, and the fifth failure gives up without a launch. Each line has the 21
// viewer texts minus the ticket and ICE pairs, plus --exec=off.
TEST_F(SupervisorTest, FiveFastExitsBackOffThenGiveUp) {
  serve(core::Context::background(), log, opts(), world.env());
  EXPECT_THAT(sleeps(), ElementsAre("sleep 2", "sleep 4", "sleep 8", "sleep 16"));
  EXPECT_EQ(world.launches.size(), 4u);
  EXPECT_EQ(gaveUp, 1);
  EXPECT_THAT(respawned, ElementsAre(100, 101, 102, 103));
  // Each respawn has its own ticket, off the command line.
  EXPECT_THAT(world.envs[0], ElementsAre("PONTIS_WORKER_TICKET=ticket-1", "PONTIS_WORKER_ICE=null"));
  EXPECT_THAT(world.envs[3], ::testing::Contains("PONTIS_WORKER_TICKET=ticket-4"));
  EXPECT_EQ(world.launches[0].back(), "--exec=off");
  EXPECT_EQ(world.launches[0].size(), 21u - 4u + 1u);
  auto warn = sink->linesWithMsg("remote worker respawn: giving up after repeated fast failures");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_THAT(warn[0], HasSubstr("session=s1 failures=5"));
  auto backoff = sink->linesWithMsg("remote worker exited; backing off before respawn");
  ASSERT_EQ(backoff.size(), 4u);
  EXPECT_THAT(backoff[3], HasSubstr("session=s1 delay=16s failures=4"));
}

// The fourth waited worker, pid 102, runs 6 s, so it is respawned at once and its exit is logged
// as a session boundary. The fast-failure count restarts, so the backoff begins again at 2 s, and
// nine lifetimes cover pids 99 to 107.
TEST_F(SupervisorTest, LongRunRespawnsAtOnceAndResetsTheCount) {
  world.lifetimes = {1s, 1s, 1s, 6s, 1s, 1s, 1s, 1s, 1s};
  serve(core::Context::background(), log, opts(), world.env());
  EXPECT_THAT(sleeps(), ElementsAre("sleep 2", "sleep 4", "sleep 8", "sleep 2", "sleep 4", "sleep 8", "sleep 16"));
  EXPECT_EQ(sink->linesWithMsg("remote worker exited at session boundary; respawning").size(), 1u);
  EXPECT_EQ(gaveUp, 1);
}

// The first relaunch fails at its ticket before any launch is tried, and the next three fail at
// the session launcher. That gives four failure logs but only three privileged warnings. Each
// failure counts as fast and is followed by a "wait 0".
TEST_F(SupervisorTest, LaunchAndTicketFailuresCountAsFastFailures) {
  world.ticketFailuresLeft = 1;
  world.launchFails = true;
  auto o = opts();
  o.secure = true;
  serve(core::Context::background(), log, o, world.env());
  EXPECT_THAT(sleeps(), ElementsAre("sleep 2", "sleep 4", "sleep 8", "sleep 16"));
  EXPECT_TRUE(world.launches.empty());
  EXPECT_EQ(gaveUp, 1);
  auto failed = sink->linesWithMsg("remote worker respawn: launch failed");
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_THAT(failed[0], HasSubstr("ticket request (agent) timed out"));
  EXPECT_THAT(failed[1], HasSubstr("session launch not supported on this platform"));
  // The privileged attempt is made and warned about on every launch.
  EXPECT_EQ(sink->linesWithMsg("secure-desktop SYSTEM launch failed; falling back to user worker").size(), 3u);
  // After a failed launch nothing is waited for.
  EXPECT_EQ(std::count(world.events.begin(), world.events.end(), "wait 0"), 4);
}

// waitExit blocks until kill is called, and the context is cancelled after 20 ms. serve must then
// kill pid 99 and return without launching or giving up.
TEST_F(SupervisorTest, SessionEndKillsTheRunningWorkerWithoutRespawn) {
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  std::mutex mu;
  std::condition_variable cv;
  bool killed = false;
  auto env = world.env();
  std::vector<int> kills;
  env.kill = [&](int pid) {
    std::lock_guard lock(mu);
    kills.push_back(pid);
    killed = true;
    cv.notify_all();
  };
  env.waitExit = [&](int) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return killed; });
  };
  std::thread ender([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  serve(ctx, log, opts(), env);
  ender.join();
  EXPECT_THAT(kills, ElementsAre(99));
  EXPECT_TRUE(world.launches.empty());
  EXPECT_EQ(gaveUp, 0);
}

// The first backoff sleep cancels the context and reports done, so serve returns with no launch
// and no give-up.
TEST_F(SupervisorTest, SessionEndDuringBackOffStops) {
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  auto env = world.env();
  env.sleep = [&, cancel = cancel](const core::Context& c, core::Duration) {
    cancel();
    return !c.done();
  };
  serve(ctx, log, opts(), env);
  EXPECT_TRUE(world.launches.empty());
  EXPECT_EQ(gaveUp, 0);
}

}  // namespace
}  // namespace pontis::host
