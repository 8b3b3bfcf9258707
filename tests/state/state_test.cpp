/*
 * Checks the state module's file and directory rules against a temporary directory. The
 * session-end request is read only from a small regular file holding a short id. The session state
 * is written as exact JSON that replaces the file and leaves nothing else behind, and legacy token
 * files are adopted once and privately. Directory choice puts the environment directory first,
 * then writable candidates, with "." last, and the choice is cached per process until
 * resetStateDirCacheForTests. The trust check turns away links, foreign owners and group-writable
 * files, and logs its refusals at warning level.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/files.hpp"
#include "state/state_dirs.hpp"
#include "state/state_files.hpp"
#include "support/temp_dir.hpp"

namespace pontis::state {
namespace {

namespace fs = std::filesystem;
using pontis::testing::TempDir;

// Whitespace around the id is trimmed, ids like "abc-123_X" pass while spaces, slashes and
// non-ASCII bytes fail, and 128 characters is the longest id; "S1" with 300 trailing spaces is
// refused on file size even though it trims to a valid id.
TEST(EndRequest, OnlyAValidIdInASmallRegularFileCounts) {
  TempDir dir;
  const std::string path = dir.file("session-end-request");
  struct Case {
    std::string content;
    std::optional<std::string> want;
  } cases[] = {
      {"abc-123_X\n", "abc-123_X"},
      {"  S1 \r\n", "S1"},
      {"has space\n", std::nullopt},
      {"a/b\n", std::nullopt},
      {"\n", std::nullopt},
      {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), std::nullopt},
      {"S1" + std::string(300, ' '), std::nullopt},  // larger than 256 bytes
      {"caf\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(core::writeFile(path, c.content, 0600));
    EXPECT_EQ(readEndRequestAt(path), c.want) << c.content;
  }
  ASSERT_TRUE(core::writeFile(dir.file("valid"), "S1\n", 0600));
  fs::remove(path);
  // The link points at a file holding a valid id, so the refusal comes from the path being a link,
  // not from its content.
  fs::create_symlink(dir.file("valid"), path);
  EXPECT_EQ(readEndRequestAt(path), std::nullopt) << "a symbolic link";
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(readEndRequestAt(path), std::nullopt) << "a directory";
  EXPECT_EQ(readEndRequestAt(dir.file("missing")), std::nullopt);
}

TEST(SessionState, WritesExactRecordAtomicallyReadableByTheTray) {
  TempDir dir;
  const std::string path = dir.file("session-state.json");
  // The label holds a non-ASCII dash, which must appear unescaped in the written JSON.
  ASSERT_TRUE(writeSessionStateAt(path, true, "Live — remote support in progress", "S1"));
  EXPECT_EQ(*core::readFile(path), R"({"active":true,"label":"Live — remote support in progress","session_id":"S1"})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 0644 lets processes of other accounts read the record.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(writeSessionStateAt(path, false, "", ""));
  EXPECT_EQ(*core::readFile(path), R"({"active":false,"label":"","session_id":""})");
  int files = 0;
  // Only the record itself remains after two writes, so any temporary file used for the atomic
  // replace is renamed or removed.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1) << "no temporary file is left behind";
  // A missing parent directory makes the write fail instead of being created.
  EXPECT_FALSE(writeSessionStateAt(dir.file("nodir/session-state.json"), true, "x", "S"));
}

TEST(AdoptLegacyFile, CopiesOnlyANonEmptySmallFileOnce) {
  TempDir dir;
  const std::string legacy = dir.file("legacy.token"), fresh = dir.file("new.token");
  ASSERT_TRUE(core::writeFile(legacy, "", 0644));
  adoptLegacyFile(fresh, legacy);
  EXPECT_FALSE(core::pathExists(fresh)) << "empty legacy file";
  // 65537 bytes is one byte over 64 KiB.
  ASSERT_TRUE(core::writeFile(legacy, std::string(65537, 't'), 0644));
  adoptLegacyFile(fresh, legacy);
  EXPECT_FALSE(core::pathExists(fresh)) << "legacy file over 64 KiB";
  ASSERT_TRUE(core::writeFile(legacy, "tok", 0644));
  adoptLegacyFile(fresh, legacy);
  EXPECT_EQ(*core::readFile(fresh), "tok");
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The adopted copy is 0600 although the legacy file was 0644.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(core::writeFile(legacy, "other", 0644));
  adoptLegacyFile(fresh, legacy);
  EXPECT_EQ(*core::readFile(fresh), "tok") << "an existing new file wins";
  // Adoption copies; the legacy file is left in place.
  EXPECT_TRUE(core::pathExists(legacy));
}

TEST(StateDirs, FirstWritableCandidateWinsAndDotIsTheLastResort) {
  TempDir dir;
  ASSERT_TRUE(core::writeFile(dir.file("plainfile"), "", 0600));
  const std::string blocked = dir.file("plainfile/state");  // cannot be created
  const std::string exeDir = dir.file("exe");
  EXPECT_EQ(chooseStateDir({blocked, exeDir, "."}), exeDir);
  EXPECT_TRUE(fs::is_directory(exeDir));
  EXPECT_FALSE(core::pathExists(exeDir + "/.pontis-write-probe")) << "the probe is removed";
  // When every candidate fails, "." is returned even though it was not listed.
  EXPECT_EQ(chooseStateDir({blocked}), ".");
  auto [ok, err] = dirWritable(blocked);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(err.message().empty());
}

TEST(StateDirs, AnExistingPackagedDirectoryIsTheMachineDirectoryEvenReadOnly) {
  TempDir dir;
  const std::string packaged = dir.file("var-lib");
  const std::string perUser = dir.file("home-state");
  // Not installed: the first writable candidate.
  EXPECT_EQ(chooseDeviceDir(packaged, {perUser, "."}), perUser);
  // Installed: the packaged directory, so a person's process reads the
  // machine's identity instead of making a rival one of its own.
  fs::create_directory(packaged);
  // Read-only for its owner: the packaged directory still wins because it exists, not because it
  // is writable.
  fs::permissions(packaged, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(chooseDeviceDir(packaged, {perUser, "."}), packaged);
  fs::permissions(packaged, fs::perms::owner_all);
}

TEST(StateDirs, UserDirectoriesFollowTheMachineDirectory) {
  TempDir dir;
  // With no user subdirectory both pickers fall back to the machine directory; once it exists both
  // use it, except that pickUserStateDir with true keeps the machine directory.
  EXPECT_EQ(pickUserStateDir(dir.path(), false), dir.path());
  EXPECT_EQ(pickUserInputDir(dir.path()), dir.path());
  fs::create_directory(dir.file("user"));
  EXPECT_EQ(pickUserStateDir(dir.path(), false), dir.file("user"));
  EXPECT_EQ(pickUserStateDir(dir.path(), true), dir.path());
  EXPECT_EQ(pickUserInputDir(dir.path()), dir.file("user"));
  TempDir other;
  fs::create_directory(other.file("real"));
  fs::create_directory_symlink(other.file("real"), other.file("user"));
  EXPECT_EQ(pickUserStateDir(other.path(), false), other.path()) << "a linked user directory is not used for state";
}

TEST(StateDirs, EnvironmentDirectoryComesFirstAndTheChoiceIsMadeOnce) {
  TempDir dir;
  ::setenv("PONTIS_REMOTE_STATE_DIR", dir.path().c_str(), 1);
  // Clears the cached choice so this test's environment is read afresh.
  resetStateDirCacheForTests();
  auto cands = stateDirCandidates();
  ASSERT_GE(cands.size(), 3u);
  EXPECT_EQ(cands[0], dir.path());
  // The packaged path comes second, right after the environment directory.
  EXPECT_EQ(cands[1], "/var/lib/pontis-remote");
  EXPECT_EQ(cands.back(), ".");
  EXPECT_EQ(deviceDir(), dir.path());
  // Even if the directory stops being writable, the process keeps its choice.
  TempDir other;
  ::setenv("PONTIS_REMOTE_STATE_DIR", other.path().c_str(), 1);
  // deviceDir() is cached after its first call, so changing the variable has no effect until the
  // cache is reset.
  EXPECT_EQ(deviceDir(), dir.path());
  EXPECT_EQ(sessionStatePath(), dir.file("session-state.json"));
  EXPECT_EQ(endRequestPath(), dir.file("session-end-request"));
  ::unsetenv("PONTIS_REMOTE_STATE_DIR");
  resetStateDirCacheForTests();
}

TEST(StateFileTrusted, RefusesLinksForeignOwnersAndWideWrites) {
  TempDir dir;
  auto sink = std::make_shared<core::MemorySink>();
  setTrustLogger(core::Logger(std::make_shared<core::TextHandler>(sink, core::Level::kInfo)));
  const std::string good = dir.file("ok.yaml");
  ASSERT_TRUE(core::writeFile(good, "x", 0644));
  EXPECT_TRUE(stateFileTrusted(good));
  // A missing file counts as trusted.
  EXPECT_TRUE(stateFileTrusted(dir.file("missing.yaml")));
  fs::create_symlink(good, dir.file("link.yaml"));
  EXPECT_FALSE(stateFileTrusted(dir.file("link.yaml")));
  const std::string wide = dir.file("wide.yaml");
  // 0620 is group-writable, which is enough to refuse it.
  ASSERT_TRUE(core::writeFile(wide, "x", 0620));
  EXPECT_FALSE(stateFileTrusted(wide));
  const std::string foreign = dir.file("foreign.yaml");
  ASSERT_TRUE(core::writeFile(foreign, "x", 0644));
  // Changing the owner needs root, so the foreign-owner case runs only when chown succeeds.
  if (::geteuid() == 0 && ::chown(foreign.c_str(), 12345, 12345) == 0) {
    EXPECT_FALSE(stateFileTrusted(foreign));
  }
  // At least the link and group-writable refusals are logged, and every logged line is a warning.
  EXPECT_GE(sink->lines().size(), 2u);
  for (const auto& l : sink->lines()) EXPECT_NE(l.find("level=WARN"), std::string::npos);
  // Restores a default logger so the memory sink does not outlive the test.
  setTrustLogger(core::Logger());
}

}  // namespace
}  // namespace pontis::state
