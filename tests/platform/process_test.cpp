#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "open_descriptors.hpp"
#include "support/temp_dir.hpp"

namespace pontis::platform {
namespace {

using namespace std::chrono_literals;

TEST(KillProcessTest, NonPositiveIdsDoNothing) {
  EXPECT_TRUE(killProcess(0));
  EXPECT_TRUE(killProcess(-5));
}

TEST(KillProcessTest, MissingProcessIsAnError) {
  // A child we reaped ourselves: its id is free.
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  auto st = killProcess(pid);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no such process");
}

TEST(LaunchTest, ChildIsStartedWaitedForAndReaped) {
  auto pid = launchInActiveSession({"sh", "-c", "exit 0"});
  ASSERT_TRUE(pid) << pid.error().message();
  const auto start = std::chrono::steady_clock::now();
  waitForProcessExit(*pid);  // a zombie must count as gone
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Reaped, and its number is never signalled again.
  auto st = killProcess(*pid);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no such process");
}

TEST(LaunchTest, KillEndsALaunchedChild) {
  auto pid = launchInActiveSession({"sleep", "60"}, {.extraEnv = {"PONTIS_TEST=1"}});
  ASSERT_TRUE(pid);
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), 200ms);
  EXPECT_FALSE(waitForProcessExit(ctx, *pid));  // still running
  ASSERT_TRUE(killProcess(*pid));
  auto [ctx2, cancel2] = core::withTimeout(core::Context::background(), 5s);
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
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), 5s);
  EXPECT_TRUE(waitForProcessExit(ctx, grandchild));
  waitForProcessExit(0);
}

TEST(LaunchTest, FailuresAndUnsupportedLaunch) {
  auto missing = launchInActiveSession({"/nonexistent/worker"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/worker: no such file or directory");
  EXPECT_FALSE(launchInActiveSession({}));
  auto sys = launchAsSystemInConsole({"true"});
  ASSERT_FALSE(sys);
  EXPECT_EQ(sys.error().message(), "SYSTEM console launch not supported on this platform");
}

TEST(LaunchTest, ChildInheritsOnlyStandardDescriptors) {
  testing::LeakyDescriptors leaky;
  ASSERT_TRUE(leaky.ok());
  pontis::testing::TempDir dir;
  const std::string out = dir.file("fds");
  auto pid = launchInActiveSession({"sh", "-c", "exec ls -l /proc/self/fd > \"$1\"", "sh", out});
  ASSERT_TRUE(pid) << pid.error().message();
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), 10s);
  ASSERT_TRUE(waitForProcessExit(ctx, *pid));
  std::ifstream in(out);
  const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(testing::listedDescriptors(listing), (std::set<int>{0, 1, 2})) << listing;
}

TEST(LaunchTest, ReapedChildrenLeaveTheRegistry) {
  const size_t before = detail::liveChildren();
  std::vector<int> pids;
  for (int i = 0; i < 20; i++) {
    auto pid = launchInActiveSession({"true"});
    ASSERT_TRUE(pid) << pid.error().message();
    pids.push_back(*pid);
  }
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), 10s);
  for (int pid : pids) ASSERT_TRUE(waitForProcessExit(ctx, pid));
  EXPECT_LE(detail::liveChildren(), before);
  // Forgotten, yet still never signalled: their numbers may be someone else's.
  for (int pid : pids) {
    auto st = killProcess(pid);
    ASSERT_FALSE(st) << pid;
    EXPECT_EQ(st.error().message(), "no such process");
    EXPECT_TRUE(waitForProcessExit(ctx, pid));
  }
}

TEST(MergeEnvironmentTest, ReplacesAppendsOrRefuses) {
  const std::vector<std::string> base{"A=1", "B=2", "EMPTY="};
  struct Case {
    std::vector<std::string> extra;
    std::optional<std::vector<std::string>> want;  // nothing: refused
    std::string error;
  } cases[] = {
      {{}, base, ""},
      {{"A=3"}, {{"A=3", "B=2", "EMPTY="}}, ""},
      {{"C=x=y", "A="}, {{"A=", "B=2", "EMPTY=", "C=x=y"}}, ""},
      {{"B=3", "B=4"}, {{"A=1", "B=4", "EMPTY="}}, ""},
      {{"A"}, std::nullopt, "invalid environment entry: missing \"=\""},
      {{"FOO"}, std::nullopt, "invalid environment entry: missing \"=\""},
      {{""}, std::nullopt, "invalid environment entry: missing \"=\""},
      {{"C=1", "EMPTY"}, std::nullopt, "invalid environment entry: missing \"=\""},
      {{std::string("A=x\0y", 5)}, std::nullopt, "invalid environment entry: contains NUL"},
  };
  for (const auto& c : cases) {
    std::ostringstream name;
    for (const auto& e : c.extra) name << "[" << e << "]";
    SCOPED_TRACE(name.str());
    auto got = mergeEnvironment(base, c.extra);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(MergeEnvironmentTest, LaunchRefusesAnEntryWithoutValue) {
  auto pid = launchInActiveSession({"true"}, {.extraEnv = {"PATH"}});
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().message(), "invalid environment entry: missing \"=\"");
}

}  // namespace
}  // namespace pontis::platform
