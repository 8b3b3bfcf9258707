#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace pontis::platform {
namespace {

using namespace std::chrono_literals;

TEST(KillProcessTest, NonPositiveIdsDoNothing) {
  EXPECT_TRUE(KillProcess(0));
  EXPECT_TRUE(KillProcess(-5));
}

TEST(KillProcessTest, MissingProcessIsAnError) {
  // A child we reaped ourselves: its id is free.
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  auto st = KillProcess(pid);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no such process");
}

TEST(LaunchTest, ChildIsStartedWaitedForAndReaped) {
  auto pid = LaunchInActiveSession({"sh", "-c", "exit 0"});
  ASSERT_TRUE(pid) << pid.error().message();
  const auto start = std::chrono::steady_clock::now();
  waitForProcessExit(*pid);  // a zombie must count as gone
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Reaped, and its number is never signalled again.
  auto st = KillProcess(*pid);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no such process");
}

TEST(LaunchTest, KillEndsALaunchedChild) {
  auto pid = LaunchInActiveSession({"sleep", "60"}, {.ExtraEnv = {"PONTIS_TEST=1"}});
  ASSERT_TRUE(pid);
  auto [ctx, cancel] = core::with_timeout(core::Context::background(), 200ms);
  EXPECT_FALSE(waitForProcessExit(ctx, *pid));  // still running
  ASSERT_TRUE(KillProcess(*pid));
  auto [ctx2, cancel2] = core::with_timeout(core::Context::background(), 5s);
  EXPECT_TRUE(waitForProcessExit(ctx2, *pid));
}

TEST(LaunchTest, WaitsForProcessesThatAreNotOurChildren) {
  // The grandchild is not ours; the middle shell exits at once.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t mid = fork();
  if (mid == 0) {
    const pid_t g = fork();
    if (g == 0) {
      close(fds[0]);
      close(fds[1]);
      execlp("sleep", "sleep", "0.3", nullptr);
      _exit(127);
    }
    [[maybe_unused]] auto n = write(fds[1], &g, sizeof g);
    _exit(0);
  }
  close(fds[1]);
  pid_t grandchild = 0;
  ASSERT_EQ(read(fds[0], &grandchild, sizeof grandchild), ssize_t(sizeof grandchild));
  close(fds[0]);
  waitpid(mid, nullptr, 0);
  auto [ctx, cancel] = core::with_timeout(core::Context::background(), 5s);
  EXPECT_TRUE(waitForProcessExit(ctx, grandchild));
  waitForProcessExit(0);
}

TEST(LaunchTest, FailuresAndUnsupportedLaunch) {
  auto missing = LaunchInActiveSession({"/nonexistent/worker"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/worker: no such file or directory");
  EXPECT_FALSE(LaunchInActiveSession({}));
  auto sys = LaunchAsSystemInConsole({"true"});
  ASSERT_FALSE(sys);
  EXPECT_EQ(sys.error().message(), "SYSTEM console launch not supported on this platform");
}

}  // namespace
}  // namespace pontis::platform
