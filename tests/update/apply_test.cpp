// Who owns the executable, and replacing it in one step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"
#include "update/apply.hpp"

namespace pontis::update {
namespace {

using pontis::testing::TempDir;

// Returns the permission, set-id and sticky bits. lstat describes a link itself, not its target,
// and a failed lstat leaves st zeroed, so the mode reads 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The expected owners show that an architecture suffix such as ":amd64" is not part of the owner
// name, and that only .list files are read, not .md5sums.
TEST(DpkgOwner, ReadsTheFileLists) {
  TempDir info;
  ASSERT_TRUE(core::writeFile(info.file("pontis-remote.list"), "/.\n/usr\n/usr/bin\n/usr/bin/pontis-remote\n", 0644));
  ASSERT_TRUE(core::writeFile(info.file("coreutils:amd64.list"), "/bin/ls\n/usr/bin/env", 0644));
  ASSERT_TRUE(core::writeFile(info.file("decoy.md5sums"), "x  /opt/agent/pontis-remote\n", 0644));
  // The cases cover the /bin and /usr/bin alias, a directory listed by a package, a name that is
  // only a prefix of a listed file, and paths listed nowhere, which give an empty owner.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/pontis-remote", "pontis-remote"},
      {"/bin/pontis-remote", "pontis-remote"},  // merged /usr
      {"/usr/bin/ls", "coreutils"},
      {"/usr/bin/env", "coreutils"},  // last line without a newline
      {"/usr/bin", "pontis-remote"},
      {"/usr/bin/pontis", ""},
      {"/opt/agent/pontis-remote", ""},
      {"/usr/local/bin/pontis-remote", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(dpkgOwner(path, info.path()), want) << path;
  // A missing info directory gives no owner rather than an error.
  EXPECT_EQ(dpkgOwner("/usr/bin/pontis-remote", info.file("missing")), "");
}

TEST(DpkgOwner, ThisMachinesDatabase) {
  // This runs only where dpkg's real file lists exist.
  PONTIS_REQUIRE(core::pathExists("/var/lib/dpkg/info/coreutils.list"), "a Debian system (dpkg's file lists)");
  EXPECT_EQ(dpkgOwner("/usr/bin/ls"), "coreutils");
  EXPECT_EQ(dpkgOwner("/bin/ls"), "coreutils");
  EXPECT_EQ(dpkgOwner(PONTIS_SOURCE_DIR "/CMakeLists.txt"), "");
}

TEST(ReplaceExecutable, TakesTheOldModeAndLeavesNothingBeside) {
  TempDir dir;
  const std::string exe = dir.file("agent");
  const std::string fresh = dir.file("pontis-remote-new.exe");
  ASSERT_TRUE(core::writeFile(exe, "old", 0755));
  ASSERT_TRUE(core::writeFile(fresh, "new", 0700));
  // The result keeps the old executable's 0755, not the new file's 0700, and the new file's path
  // no longer exists.
  ASSERT_TRUE(replaceExecutable(exe, fresh));
  EXPECT_EQ(*core::readFile(exe), "new");
  EXPECT_EQ(modeOf(exe), 0755u);
  EXPECT_FALSE(core::pathExists(fresh));

  // Set-id bits and write access for others are not carried over.
  ASSERT_TRUE(core::writeFile(fresh, "newer", 0700));
  // 04777 adds setuid and write access for all. The replacement still ends at 0755.
  ASSERT_EQ(::chmod(exe.c_str(), 04777), 0);
  ASSERT_TRUE(replaceExecutable(exe, fresh));
  EXPECT_EQ(modeOf(exe), 0755u);

  // A failure leaves the executable as it was.
  ASSERT_TRUE(core::writeFile(fresh, "x", 0700));
  // A target that does not exist makes the call fail, and the earlier executable keeps its
  // content.
  auto st = replaceExecutable(dir.file("gone"), fresh);
  ASSERT_FALSE(st);
  EXPECT_EQ(*core::readFile(exe), "newer");
}

}  // namespace
}  // namespace pontis::update
