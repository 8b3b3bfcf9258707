// Profile directories: creation, the in-use check and the sweep that never
// follows a link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "browser/profile.hpp"
#include "support/temp_dir.hpp"

namespace pontis::browser {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Moves both the access and the modification time of path back by the given amount;
// AT_SYMLINK_NOFOLLOW changes a link's own times rather than its target's.
void age(const std::string& path, std::chrono::seconds by) {
  const auto t = Clock::to_time_t(Clock::now() - by);
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Builds a profile-like directory under base with a cache folder and a cookie file. Ageing comes
// last because creating Default updates the directory's modification time.
std::string makeProfile(const testing::TempDir& base, const std::string& name, std::chrono::seconds old) {
  const std::string d = base.file(name);
  fs::create_directories(d + "/Default/Cache");
  std::ofstream(d + "/Default/Cookies") << "cookie";
  age(d, old);
  return d;
}

TEST(Profile, CreatedPrivateUnderTheBase) {
  testing::TempDir base;
  auto d = createProfileDir(base.path());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(fs::path(*d).filename().string().starts_with("pontis-browser-"));
  struct stat st {};
  ASSERT_EQ(::stat(d->c_str(), &st), 0);
  // Only the permission bits are compared: read, write and search for the owner, nothing for group
  // or others.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(removeProfileDir(*d));
  EXPECT_FALSE(fs::exists(*d));
}

TEST(Profile, InUseOnlyWhileTheLockNamesALiveProcess) {
  testing::TempDir base;
  const std::string d = makeProfile(base, "pontis-browser-a", std::chrono::seconds(0));
  EXPECT_FALSE(browserProfileInUse(d)) << "no lock";
  // The lock is a symlink whose target ends in a process id after "host-". With this test's own
  // pid the profile counts as in use; a pid with no process or a non-numeric suffix does not.
  fs::create_symlink("host-" + std::to_string(::getpid()), d + "/SingletonLock");
  EXPECT_TRUE(browserProfileInUse(d));
  fs::remove(d + "/SingletonLock");
  fs::create_symlink("host-999999999", d + "/SingletonLock");
  EXPECT_FALSE(browserProfileInUse(d)) << "no such process";
  fs::remove(d + "/SingletonLock");
  fs::create_symlink("host-x12", d + "/SingletonLock");
  EXPECT_FALSE(browserProfileInUse(d)) << "not a number";
}

TEST(Profile, SweepRemovesOnlyStaleUnusedOwnDirectories) {
  testing::TempDir base;
  const auto hour = std::chrono::seconds(3600);
  const std::string stale = makeProfile(base, "pontis-browser-stale", hour + std::chrono::seconds(5));
  const std::string fresh = makeProfile(base, "pontis-browser-fresh", std::chrono::seconds(60));
  const std::string held = makeProfile(base, "pontis-browser-held", 2 * hour);
  const std::string other = makeProfile(base, "someone-else", 2 * hour);
  std::ofstream(base.file("pontis-browser-file")) << "not a directory";
  // Only now is set in the rules, and the callback reports held as in use. Only stale is removed:
  // it is over an hour old, has the prefix, is a directory and is not held. fresh is 60 s old,
  // other lacks the prefix, and the prefixed plain file is not a directory.
  const int removed =
      sweepStaleBrowserProfiles(base.path(), {.now = Clock::now()}, [&](const std::string& p) { return p == held; });
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(base.file("pontis-browser-file")));
  // A base directory that does not exist sweeps nothing and returns 0.
  EXPECT_EQ(sweepStaleBrowserProfiles(base.file("missing"), {.now = Clock::now()}, [](auto&) { return false; }), 0);
}

// A link planted where a profile would be, or inside one, is removed as a
// link: the directory it points at keeps its content.
TEST(Profile, SweepAndRemovalNeverFollowLinks) {
  testing::TempDir base;
  testing::TempDir victim;
  std::ofstream(victim.file("precious")) << "keep me";
  fs::create_directory(victim.file("sub"));
  std::ofstream(victim.file("sub/also")) << "keep me too";

  // A prefixed link at the top level and links inside an old profile all point at victim.
  fs::create_directory_symlink(victim.path(), base.file("pontis-browser-planted"));
  const std::string profile = makeProfile(base, "pontis-browser-old", std::chrono::hours(2));
  fs::create_directory_symlink(victim.path(), profile + "/Default/link-to-victim");
  fs::create_symlink(victim.file("precious"), profile + "/file-link");
  // Adding the links touched the profile's time again, so it is aged once more to stay stale.
  age(profile, std::chrono::hours(2));

  const int removed = sweepStaleBrowserProfiles(base.path(), {.now = Clock::now()}, [](auto&) { return false; });
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(fs::exists(profile));
  // The planted link is left in place, neither followed nor counted, so removed is 1.
  EXPECT_TRUE(fs::is_symlink(base.file("pontis-browser-planted"))) << "a link is not a profile";
  EXPECT_TRUE(fs::exists(victim.file("precious")));
  EXPECT_TRUE(fs::exists(victim.file("sub/also")));

  const std::string mine = makeProfile(base, "pontis-browser-mine", std::chrono::seconds(0));
  fs::create_directory_symlink(victim.path(), mine + "/Default/link");
  EXPECT_TRUE(removeProfileDir(mine));
  EXPECT_TRUE(fs::exists(victim.file("sub/also")));
  // Removing "a profile" that is itself a link removes nothing behind it.
  EXPECT_FALSE(removeProfileDir(base.file("pontis-browser-planted")));
  EXPECT_TRUE(fs::exists(victim.file("precious")));
}

TEST(Profile, WorkerStartSweepTakesProfilesOfDeadBrowsersAtOnce) {
  testing::TempDir base;
  const std::string dead = makeProfile(base, "pontis-browser-dead", std::chrono::seconds(5));
  fs::create_symlink("host-999999999", dead + "/SingletonLock");
  const std::string alive = makeProfile(base, "pontis-browser-alive", std::chrono::seconds(5));
  fs::create_symlink("host-" + std::to_string(::getpid()), alive + "/SingletonLock");
  const std::string starting = makeProfile(base, "pontis-browser-starting", std::chrono::seconds(1));
  // deadLockIsStale lets this sweep take a profile whose lock names a dead process, though it is
  // only 5 s old. alive is held by a live pid, and starting has no lock and is young, so both
  // stay.
  const SweepRules atStart{.now = Clock::now(), .deadLockIsStale = true};
  EXPECT_EQ(sweepStaleBrowserProfiles(base.path(), atStart, browserProfileInUse), 1);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(alive));
  EXPECT_TRUE(fs::exists(starting)) << "a profile whose browser has not locked it yet";
  // The launch-time rule keeps a recent dead profile until it is an hour old.
  const std::string dead2 = makeProfile(base, "pontis-browser-dead2", std::chrono::seconds(5));
  fs::create_symlink("host-999999999", dead2 + "/SingletonLock");
  // Without deadLockIsStale the same 5 s dead profile is kept; nothing else qualifies, so the
  // count is 0.
  EXPECT_EQ(sweepStaleBrowserProfiles(base.path(), {.now = Clock::now()}, browserProfileInUse), 0);
}

}  // namespace
}  // namespace pontis::browser
