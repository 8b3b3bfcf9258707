/*
 * Checks the logging pieces: formatGoDuration and logTextValue render values for the key=value
 * text form, and a Logger passes records to a handler such as TextHandler, which filters by level
 * and writes lines to a sink. MemorySink keeps lines in memory so tests can inspect them, and
 * RotatingFileSink writes to a file that it rotates by size. The file-sink cases run in a fresh
 * temporary directory that the fixture creates and removes.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "core/files.hpp"

namespace pontis::core {
namespace {

using namespace std::chrono_literals;

// Durations use h, m and s, keeping zero fields once a larger unit appears, as in 1h0m0s; values
// under one second switch to ms, µs or ns with trailing fraction zeros trimmed.
TEST(GoDuration, FormatsLikeGo) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},    {25s, "25s"},      {1500ms, "1.5s"},          {120ms, "120ms"},
      {90s, "1m30s"}, {3723s, "1h2m3s"}, {1500ns, "1.5µs"},         {999ns, "999ns"},
      {-2s, "-2s"},   {50s, "50s"},      {1234567ns, "1.234567ms"}, {3600s, "1h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatGoDuration(c.d), c.want) << c.d.count();
}

// Quoting is driven by spaces, quotes, control bytes, invalid UTF-8 and characters such as those
// in the URL; a lone non-ASCII arrow stays bare. Quoted values use Go-style escapes, and an
// invalid byte is shown as \xff.
TEST(LogTextValue, QuotesOnlyWhenNeeded) {
  EXPECT_EQ(logTextValue("plain"), "plain");
  EXPECT_EQ(logTextValue("ws://h:1/socket.io/?EIO=4"), "\"ws://h:1/socket.io/?EIO=4\"");
  EXPECT_EQ(logTextValue("two words"), "\"two words\"");
  EXPECT_EQ(logTextValue(""), "\"\"");
  EXPECT_EQ(logTextValue("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(logTextValue("line\nbreak"), "\"line\\nbreak\"");
  EXPECT_EQ(logTextValue("← PING"), "\"← PING\"");
  EXPECT_EQ(logTextValue("←"), "←");
  EXPECT_EQ(logTextValue("bad\xff"), "\"bad\\xff\"");
}

TEST(Logger, WritesRecordWithPresetAttrsAndLevels) {
  auto sink = std::make_shared<MemorySink>();
  // The handler's minimum is kInfo, so the debug call writes nothing.
  Logger log(std::make_shared<TextHandler>(sink, Level::kInfo));
  log.debug("hidden");
  // with returns a logger whose preset attrs print after msg and before the call's own attrs; a
  // duration attr prints in Go form, here 1.5s.
  log.with({{"session", "S1"}}).info("capture stats", {{"fps", 15}, {"took", 1500ms}, {"ok", true}});
  log.warn("frame error", {{"error", Error("server sent EIO CLOSE")}});
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  // The timestamp has millisecond precision and ends in Z or a numeric offset, so the match holds
  // in any local zone.
  std::regex want(
      R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg="capture stats" session=S1 fps=15 took=1.5s ok=true$)");
  EXPECT_TRUE(std::regex_match(lines[0], want)) << lines[0];
  EXPECT_NE(lines[1].find("level=WARN msg=\"frame error\" error=\"server sent EIO CLOSE\""), std::string::npos);
  EXPECT_EQ(sink->linesWithMsg("frame error").size(), 1u);
}

TEST(Logger, MinLevelWrapperDropsBelowItsLevel) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(std::make_shared<TextHandler>(sink, Level::kDebug));
  // withMinLevel puts a stricter floor on the same handler, while log keeps its debug level; that
  // is why exactly two lines arrive, the warn and the debug.
  Logger quiet = log.withMinLevel(Level::kWarn);
  quiet.info("dialing tavira-mq");
  quiet.warn("frame error");
  log.debug("still here");
  ASSERT_EQ(sink->lines().size(), 2u);
  EXPECT_FALSE(quiet.enabled(Level::kInfo));
  EXPECT_TRUE(quiet.enabled(Level::kError));
  Logger().error("discarded");  // a default logger drops everything
}

class RotatingFileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // randomHex gives each run its own directory, so leftovers from another run cannot collide
    // with this one.
    dir_ = std::filesystem::temp_directory_path() / ("pontis-log-" + randomHex(6));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(RotatingFileSinkTest, RotatesAtLimitKeepsTwoOldFilesAllOwnerOnly) {
  const std::string path = (dir_ / "pontis-remote.log").string();
  // With a 1000-byte limit and two backups, 45 lines of 100 bytes fill ten lines per file: the
  // live file, .1 and .2 exist, the oldest content is dropped, and no .3 is made.
  RotatingFileSink sink(path, 1000, 2);
  const std::string line(99, 'x');  // 100 bytes with the newline
  for (int i = 0; i < 45; ++i) sink.writeLine(line);
  namespace fs = std::filesystem;
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::exists(path + ".1"));
  EXPECT_TRUE(fs::exists(path + ".2"));
  EXPECT_FALSE(fs::exists(path + ".3"));
  EXPECT_EQ(fs::file_size(path + ".1"), 1000u);
  EXPECT_LE(fs::file_size(path), 1000u);
  // Rotated files must carry mode 0600 just as the live file does.
  for (const auto& p : {path, path + ".1", path + ".2"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
}

TEST_F(RotatingFileSinkTest, RefusesSymbolicLinkAndDirectory) {
  const std::string target = (dir_ / "elsewhere").string();
  const std::string link = (dir_ / "pontis-remote.log").string();
  ASSERT_TRUE(writeFile(target, "", 0644));
  std::filesystem::create_symlink(target, link);
  // The sink must not follow a symbolic link at its path; the line is dropped and the target stays
  // empty.
  RotatingFileSink sink(link);
  sink.writeLine("secret");
  EXPECT_EQ(std::filesystem::file_size(target), 0u) << "a planted link must not receive the log";
  // A directory path makes writes fail quietly; writeLine only has to return without crashing.
  RotatingFileSink dirSink(dir_.string());
  dirSink.writeLine("lost, not a crash");
}

TEST_F(RotatingFileSinkTest, TightensPermissionsOfAnOlderFile) {
  const std::string path = (dir_ / "old.log").string();
  ASSERT_TRUE(writeFile(path, "old\n", 0644));
  // Opening an existing file appends to its content and narrows its mode from 0644 to 0600.
  RotatingFileSink sink(path);
  sink.writeLine("new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*readFile(path), "old\nnew\n");
}

}  // namespace
}  // namespace pontis::core
