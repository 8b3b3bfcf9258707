// The built binary started as a worker clears the browser profiles that a killed
// worker left behind, before its session (here one that cannot connect).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace pontis {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Both the access and modification times are set to now minus by. AT_SYMLINK_NOFOLLOW would touch
// a symlink itself, but here it is given directories.
void age(const std::string& path, std::chrono::seconds by) {
  const auto t = Clock::to_time_t(Clock::now() - by);
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A directory is built with a Default/Cookies file and, when lockTarget is set, a SingletonLock
// symlink whose target is just that text. The directory is aged last, because creating its entries
// resets its modification time.
std::string plantProfile(const testing::TempDir& base, const std::string& name, const std::string& lockTarget,
                         std::chrono::seconds old) {
  const std::string d = base.file(name);
  fs::create_directories(d + "/Default");
  std::ofstream(d + "/Default/Cookies") << "session=abc";
  if (!lockTarget.empty()) fs::create_symlink(lockTarget, d + "/SingletonLock");
  age(d, old);
  return d;
}

// A process id that existed a moment ago and is gone now.
pid_t goneProcess() {
  // The child exits at once and waitpid reaps it, so the returned pid no longer names a live
  // process.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(WorkerStart, RemovesProfilesOfGoneBrowsersAndKeepsTheRest) {
  testing::TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  // The victim directory sits outside the runtime directory and is reachable there only through a
  // symlink. Its file must survive.
  testing::TempDir victim;
  std::ofstream(victim.file("precious")) << "keep";

  // Lock targets take the form "host-<pid>". For example, this process with pid 4242 gives
  // "host-4242".
  const std::string host = "host-";
  // The lock names a reaped process, so the profile counts as left by a killed browser. At 30 s
  // old it is young, yet it is still expected to go.
  const std::string killed =
      plantProfile(runtime, "pontis-browser-killed", host + std::to_string(goneProcess()), std::chrono::seconds(30));
  // This profile has no lock and is aged two hours, past the one-hour mark, so it is expected to
  // be removed.
  const std::string old = plantProfile(runtime, "pontis-browser-old", "", std::chrono::hours(2));
  // The lock names this test's own pid, which is alive, so the profile must be kept.
  const std::string live =
      plantProfile(runtime, "pontis-browser-live", host + std::to_string(::getpid()), std::chrono::seconds(30));
  // This profile has no lock and is one second old. It stands for a browser that has not locked it
  // yet, so it must be kept.
  const std::string starting = plantProfile(runtime, "pontis-browser-starting", "", std::chrono::seconds(1));
  // The name lacks the "pontis-browser-" prefix, so it is kept despite a dead pid and two hours of
  // age.
  const std::string other =
      plantProfile(runtime, "other-killed", host + std::to_string(goneProcess()), std::chrono::hours(2));
  // The link is named like a profile but points at the victim directory. The link must stay, and
  // what it points to must not be deleted.
  fs::create_directory_symlink(victim.path(), runtime.file("pontis-browser-link"));

  // Port 1 on loopback: nothing listens, so the session ends quickly on its own.
  const auto r = testing::runProcess(
      {PONTIS_BINARY, "remote-worker", "--mq", "ws://127.0.0.1:1", "--session", "s1", "--ticket", "t1"},
      {{"XDG_RUNTIME_DIR", runtime.path()}}, std::chrono::seconds(20));
  // Exit code 2 is taken as a refused command line. Any other exit is fine, because the session
  // fails against port 1 anyway.
  EXPECT_NE(r.exitCode, 2) << "the command line was refused: " << r.err;

  EXPECT_FALSE(fs::exists(killed)) << "profile of a browser that is gone";
  EXPECT_FALSE(fs::exists(old)) << "profile older than an hour";
  // The profile's contents, not just its directory, must survive for a browser that is running.
  EXPECT_TRUE(fs::exists(live + "/Default/Cookies")) << "profile of a running browser";
  EXPECT_TRUE(fs::exists(starting)) << "a profile whose browser has not locked it yet";
  EXPECT_TRUE(fs::exists(other)) << "not one of our profiles";
  EXPECT_TRUE(fs::is_symlink(runtime.file("pontis-browser-link")));
  EXPECT_TRUE(fs::exists(victim.file("precious")));
}

}  // namespace
}  // namespace pontis
