/*
 * Tests the file helpers: bounded reads of regular files only, atomic replace, owner-only secret
 * files, writes that refuse symbolic links, directory and path helpers, and executablePath(). Each
 * test works in a new randomly named directory under the system temp directory, removed in
 * TearDown. The executablePath test runs a copy of this binary as a child process. kExeProbe's
 * static initialiser sees PONTIS_EXE_PROBE before main runs, performs the probe and exits with its
 * own code.
 */
#include "core/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/subprocess.hpp"

namespace pontis::core {
namespace {

namespace fs = std::filesystem;

// A copy of this test program run with PONTIS_EXE_PROBE removes its own file,
// then writes what executablePath() says into the file the variable names.
const bool kExeProbe = [] {
  const char* out = std::getenv("PONTIS_EXE_PROBE");
  // In a normal run the variable is unset, so the initialiser returns false and the tests run.
  if (out == nullptr) return false;
  const std::string before = executablePath();
  ::unlink(before.c_str());
  const bool ok = writeFile(out, before + "\n" + executablePath(), 0600).has_value();
  // _Exit ends the child at once, skipping gtest and static destructors; the exit code is 0 only
  // if the probe file was written.
  std::_Exit(ok ? 0 : 1);
}();

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // randomHex(6) gives 12 hex characters, so concurrent runs do not share a directory.
    dir_ = fs::temp_directory_path() / ("pontis-files-" + randomHex(6));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string p(const char* name) const { return (dir_ / name).string(); }
  // lstat reports a link's own mode rather than its target's; only the permission bits are kept.
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
  fs::path dir_;
};

TEST_F(FilesTest, ReadRegularFileRefusesWhatIsNotAPlainFileWithinLimit) {
  ASSERT_TRUE(writeFile(p("ok"), "hello", 0600));
  // A limit of 5 admits exactly 5 bytes, and 4 refuses them.
  EXPECT_EQ(readRegularFile(p("ok"), 5), "hello");
  EXPECT_FALSE(readRegularFile(p("ok"), 4)) << "larger than the maximum";
  fs::create_symlink(p("ok"), p("link"));
  EXPECT_FALSE(readRegularFile(p("link"), 100));
  fs::create_directory(p("dir"));
  EXPECT_FALSE(readRegularFile(p("dir"), 100));
  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(readRegularFile(p("fifo"), 100)) << "a pipe must not block or be read";
  EXPECT_FALSE(readRegularFile(p("missing"), 100));
  // A limit of 0 refuses any non-empty file but reads an empty one as "".
  EXPECT_EQ(readRegularFile(p("ok"), 0).has_value(), false);
  ASSERT_TRUE(writeFile(p("empty"), "", 0600));
  EXPECT_EQ(readRegularFile(p("empty"), 0), "");
}

TEST_F(FilesTest, AtomicReplaceSetsModeAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(writeFile(p("state.json"), "old", 0600));
  ASSERT_TRUE(atomicReplace(p("state.json"), "new", 0644, ".state-"));
  EXPECT_EQ(*readFile(p("state.json")), "new");
  EXPECT_EQ(modeOf(p("state.json")), 0644u);
  // A single entry shows that the temporary file used for the replace is gone.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
  // A missing parent directory makes the replace fail.
  EXPECT_FALSE(atomicReplace(p("no-such-dir/state.json"), "x", 0644));
}

TEST_F(FilesTest, SecretFileIsReplacedWholeOwnerOnlyAndNeverThroughALink) {
  ASSERT_TRUE(writeFile(p("token"), "old-token", 0644));
  // Another hard link to the old file keeps the old bytes: the file is
  // replaced, never truncated in place (a crash mid-write cannot empty it).
  ASSERT_EQ(::link(p("token").c_str(), p("token.hardlink").c_str()), 0);
  ASSERT_TRUE(writeSecretFile(p("token"), "new-token"));
  EXPECT_EQ(*readFile(p("token")), "new-token");
  EXPECT_EQ(modeOf(p("token")), 0600u) << "an existing wider file is fixed";
  EXPECT_EQ(*readFile(p("token.hardlink")), "old-token");

  ASSERT_TRUE(writeFile(p("elsewhere"), "keep", 0644));
  fs::create_symlink(p("elsewhere"), p("linked-token"));
  // The link itself is replaced by a regular file holding the secret.
  ASSERT_TRUE(writeSecretFile(p("linked-token"), "secret"));
  EXPECT_EQ(*readFile(p("elsewhere")), "keep") << "the link's target is untouched";
  EXPECT_FALSE(fs::is_symlink(p("linked-token")));
  int temps = 0;
  // Counts leftover names ending in ".tmp".
  for (const auto& e : fs::directory_iterator(dir_)) temps += e.path().filename().string().ends_with(".tmp");
  EXPECT_EQ(temps, 0);
}

TEST_F(FilesTest, WriteFileAppliesModeAndRefusesSymbolicLink) {
  ASSERT_TRUE(writeFile(p("secret"), "one", 0644));
  ASSERT_TRUE(writeFile(p("secret"), "two", 0600));
  EXPECT_EQ(modeOf(p("secret")), 0600u);
  EXPECT_EQ(*readFile(p("secret")), "two");
  fs::create_symlink(p("secret"), p("planted"));
  // A path that is a symbolic link is refused, and its target keeps its bytes.
  EXPECT_FALSE(writeFile(p("planted"), "overwrite", 0600));
  EXPECT_EQ(*readFile(p("secret")), "two");
}

TEST_F(FilesTest, MkdirAllAndPathHelpers) {
  ASSERT_TRUE(mkdirAll(p("a/b/c"), 0755));
  EXPECT_TRUE(fs::is_directory(p("a/b/c")));
  // Succeeds again on an existing directory, but fails when a path component is a regular file.
  EXPECT_TRUE(mkdirAll(p("a/b/c"), 0755));
  ASSERT_TRUE(writeFile(p("file"), "", 0600));
  EXPECT_FALSE(mkdirAll(p("file/sub"), 0755));
  EXPECT_EQ(pathJoin("/x/", "y"), "/x/y");
  EXPECT_EQ(pathDir("/x/y"), "/x");
  EXPECT_EQ(pathDir("y"), ".");
  // randomHex(n) returns 2n hex characters.
  EXPECT_EQ(randomHex(4).size(), 8u);
  EXPECT_NE(randomHex(8), randomHex(8));
}

TEST_F(FilesTest, ExecutablePathNamesTheRunningProgramEvenOnceItIsReplaced) {
  const std::string self = executablePath();
  EXPECT_TRUE(fs::path(self).is_absolute()) << self;
  // Tied to the test binary's name.
  EXPECT_EQ(fs::path(self).filename(), "core_test");
  EXPECT_TRUE(fs::equivalent(self, "/proc/self/exe")) << self;

  // An upgrade replaces the binary under a running host; its path stays the one it was started from.
  const std::string copy = p("pontis remote (old)");
  fs::copy_file(self, copy);
  fs::permissions(copy, fs::perms::owner_all);
  // The child writes two lines: its path before unlinking itself and its path after.
  const auto r = pontis::testing::runProcess({copy}, {{"PONTIS_EXE_PROBE", p("probe")}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(copy)) << "the copy removed itself";
  // value_or("?") makes a missing probe file fail with a readable value.
  EXPECT_EQ(readFile(p("probe")).value_or("?"), copy + "\n" + copy);
}

}  // namespace
}  // namespace pontis::core
