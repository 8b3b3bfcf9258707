// The watcher beside a browser: when its process dies it kills the browser's
// process group and removes the profile; once released it touches nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "browser/proc_guard.hpp"
#include "core/files.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace pontis::browser {
namespace {

using namespace std::chrono_literals;

// A stand-in browser: a leader in a group of its own with a child in the same group.
pid_t startGroup() {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  const char* argv[] = {"/bin/sh", "-c", "sleep 60 & exec sleep 60", nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

bool groupGone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 100; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// The leader is our child: reap it as it dies, or its group stays.
void reapLater(pid_t pid) {
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

TEST(ProcGuard, AProcessThatDiesTakesItsBrowserAndProfileAlong) {
  testing::TempDir tmp;
  const std::string profile = tmp.path() + "/pontis-browser-x";
  ASSERT_EQ(::mkdir(profile.c_str(), 0700), 0);
  ASSERT_TRUE(core::writeFile(profile + "/Local State", "{}", 0600));
  const pid_t group = startGroup();
  ASSERT_GT(group, 0);
  reapLater(group);
  std::this_thread::sleep_for(100ms);  // the group's second member starts
  // The guard's owner is a child that dies without releasing it.
  const pid_t owner = ::fork();
  if (owner == 0) {
    auto g = ProcGuard::start(group, profile);
    if (!g) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  ASSERT_GT(owner, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the owner could not start its guard: " << WEXITSTATUS(status);
  EXPECT_TRUE(eventually([&] { return groupGone(group); }));
  EXPECT_TRUE(eventually([&] { return !core::pathExists(profile); }));
}

TEST(ProcGuard, AReleasedGuardLeavesEverythingAlone) {
  testing::TempDir tmp;
  const std::string profile = tmp.path() + "/pontis-browser-y";
  ASSERT_EQ(::mkdir(profile.c_str(), 0700), 0);
  const pid_t group = startGroup();
  ASSERT_GT(group, 0);
  {
    auto g = ProcGuard::start(group, profile);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_TRUE(g->armed());
    ProcGuard moved = std::move(*g);
    EXPECT_FALSE(g->armed());
  }  // released by its owner
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(groupGone(group));
  EXPECT_TRUE(core::pathExists(profile));
  ::kill(-group, SIGKILL);
  ::waitpid(group, nullptr, 0);
}

TEST(ProcGuard, RefusesWhatIsNotAGroup) {
  EXPECT_FALSE(ProcGuard::start(0, "/tmp/x"));
  EXPECT_FALSE(ProcGuard::start(1, "/tmp/x"));
}

}  // namespace
}  // namespace pontis::browser
