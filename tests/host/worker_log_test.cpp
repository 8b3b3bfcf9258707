/*
 * Tests choosing and opening the worker's log file. workerLogDirs lists candidate directories from
 * the executable's path and the environment, and dirWritable accepts only a private real directory
 * owned by the caller. For a missing path dirWritable creates it with mode 0700 and leaves it
 * empty after its probe. pickWorkerLogDir returns the first candidate that passes, and
 * workerLogger writes debug records there but never through a symlink at the log name.
 */
#include "host/worker_process/worker_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.hpp"

namespace pontis::host {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A fresh directory under /tmp, removed with its contents when the object goes out of scope.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/worker-log-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// The map is captured by value, so the lookup stays usable after the argument is gone.
EnvLookup envOf(std::map<std::string, std::string> m) {
  return [m](const std::string& k) -> std::optional<std::string> {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// The order is the executable's own directory, ProgramData, the cache home, then TMPDIR or /tmp.
// An empty executable path and unset variables drop their entries, and XDG_CACHE_HOME replaces
// HOME/.cache.
TEST(WorkerLogDirs, CandidatesInOrder) {
  EXPECT_THAT(
      workerLogDirs("/opt/p/bin/pontis-remote", envOf({{"ProgramData", "/pd"}, {"HOME", "/home/u"}})),
      ElementsAre("/opt/p/bin", "/pd/pontis-remote/user", "/home/u/.cache/pontis-remote", "/tmp/pontis-remote"));
  EXPECT_THAT(workerLogDirs("", envOf({{"XDG_CACHE_HOME", "/c"}, {"TMPDIR", "/var/tmp"}})),
              ElementsAre("/c/pontis-remote", "/var/tmp/pontis-remote"));
}

TEST(DirWritable, OnlyOurOwnPrivateRealDirectory) {
  TempDir t;
  const std::string fresh = (t.path / "new" / "pontis-remote").string();
  EXPECT_TRUE(dirWritable(fresh));
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(fresh));  // the probe is gone

  const std::string open = (t.path / "open").string();
  fs::create_directory(open);
  chmod(open.c_str(), 0777);
  EXPECT_FALSE(dirWritable(open));

  const std::string link = (t.path / "link").string();
  fs::create_directory_symlink(fresh, link);
  EXPECT_FALSE(dirWritable(link));

  const std::string file = (t.path / "file").string();
  std::ofstream(file) << "x";
  EXPECT_FALSE(dirWritable(file));

  // Only root can chown to uid 65534, so the foreign-owner case runs only as root.
  if (geteuid() == 0) {
    const std::string foreign = (t.path / "foreign").string();
    fs::create_directory(foreign);
    chmod(foreign.c_str(), 0700);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(dirWritable(foreign));
  }

  // The open directory, the link and the plain file are rejected, so fresh is picked; with no
  // acceptable candidate the result is nullopt.
  EXPECT_EQ(pickWorkerLogDir({open, link, file, fresh}), fresh);
  EXPECT_EQ(pickWorkerLogDir({open, link}), std::nullopt);
}

// A symlink to victim sits at the log name in the chosen directory, and the first logger must
// leave victim empty. Once the link is removed, a second logger creates the real file and writes a
// DEBUG line with the session field.
TEST(WorkerLogger, DebugRecordsIntoTheChosenDirectoryNeverThroughALink) {
  TempDir t;
  const std::string exe = (t.path / "bin" / "pontis-remote").string();
  fs::create_directories(t.path / "bin");
  chmod((t.path / "bin").c_str(), 0700);
  const std::string victim = (t.path / "victim").string();
  std::ofstream(victim) << "";
  fs::create_symlink(victim, t.path / "bin" / kWorkerLogName);

  auto log = workerLogger(exe, envOf({}));
  log.debug("hello from the worker", {{"session", "s1"}});
  EXPECT_EQ(fs::file_size(victim), 0u);

  fs::remove(t.path / "bin" / kWorkerLogName);
  auto log2 = workerLogger(exe, envOf({}));
  log2.debug("second", {{"session", "s1"}});
  auto text = core::readFile((t.path / "bin" / kWorkerLogName).string());
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, ::testing::HasSubstr("level=DEBUG msg=second session=s1"));
}

}  // namespace
}  // namespace pontis::host
