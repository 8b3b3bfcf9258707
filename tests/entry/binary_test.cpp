// The built binary as a child process, with its state kept in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/files.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace pontis {
namespace {

using testing::ProcessResult;
using testing::TempDir;

// Each test gets its own state directory, where the log, overlay and device files are written and
// then inspected.
class Binary : public ::testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), PONTIS_BINARY);
    return testing::runProcess(args, {{"PONTIS_REMOTE_STATE_DIR", dir_.path()}}, std::chrono::seconds(20));
  }
  // A missing log yields an empty string, so the find checks fail with a message.
  std::string log() const {
    auto text = core::readFile(dir_.file("pontis-remote.log"));
    return text ? *text : "";
  }
  TempDir dir_;
};

TEST_F(Binary, ConsentAlwaysAnswersNotGranted) {
  // The plain word, with extra options, and with an unknown flag: each must exit 1 and end within
  // the 20 second limit.
  for (auto args : std::vector<std::vector<std::string>>{
           {"consent"}, {"consent", "--from", "Ann <ann@example.com>", "--claim"}, {"consent", "--bogus"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 1) << args.size();
    EXPECT_FALSE(r.timedOut);
  }
}

TEST_F(Binary, InstallServiceFlagsLogOnlyTheInstallFailure) {
  for (auto args :
       std::vector<std::vector<std::string>>{{"--install-service"}, {"-install-service", "-uninstall-service"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    const std::string text = log();
    EXPECT_NE(text.find("level=ERROR msg=\"install-service failed\" err=\"service mode is Windows-only\""),
              std::string::npos)
        << text;
    // The log stays in the same directory across iterations; no run before the last one passes
    // -uninstall-service alone, so this failure text must be absent.
    EXPECT_EQ(text.find("uninstall-service failed"), std::string::npos);
    EXPECT_NE(text.find("msg=\"pontis-remote starting\" version="), std::string::npos);
  }
  // Alone, the uninstall flag is run and logs its own failure.
  auto r = run({"--uninstall-service"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(log().find("msg=\"uninstall-service failed\" err=\"service mode is Windows-only\""), std::string::npos);
}

TEST_F(Binary, HelpShowsOverlayValueAsDefaultThenTheHostStarts) {
  // The overlay's serverurl becomes the default shown by -help.
  ASSERT_TRUE(
      core::writeFile(dir_.file("pontis-remote.yaml"), "serverurl: https://overlay.example\nnoupdate: true\n", 0644));
  auto r = run({"-help"});
  EXPECT_NE(r.err.find("Usage of pontis-remote:"), std::string::npos);
  EXPECT_NE(r.err.find("pontis-server base URL (default \"https://overlay.example\")"), std::string::npos) << r.err;
  // The host went on: the overlay's unreachable service leaves it without an identity.
  EXPECT_NE(log().find("config overlay applied"), std::string::npos);
  EXPECT_NE(log().find("startup handshake failed; using on-disk identity"), std::string::npos);
  // -help does not end the program: the host starts, cannot reach the overlay's server, and still
  // exits 0.
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(Binary, LogFileIsOwnerOnlyAndUnknownFlagsDoNotStopTheHost) {
  auto r = run({"--no-such-flag", "x"});
  // The unknown flag is reported on standard error, yet the host starts anyway.
  EXPECT_NE(r.err.find("flag provided but not defined: -no-such-flag"), std::string::npos);
  EXPECT_NE(log().find("pontis-remote starting"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("pontis-remote.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Binary, BrokenOverlayIsLoggedAndTheHostGoesOn) {
  // An unclosed list, so the overlay cannot be parsed.
  ASSERT_TRUE(core::writeFile(dir_.file("pontis-remote.yaml"), "fps: [\n", 0644));
  auto r = run({});
  EXPECT_NE(log().find("config overlay: parse failed; keeping defaults"), std::string::npos);
  EXPECT_NE(log().find("msg=\"machine id\""), std::string::npos);
  EXPECT_FALSE(r.timedOut);
}

TEST_F(Binary, SubcommandWordsAreExactAndNothingIsWrittenElsewhere) {
  // Subcommand words match case-sensitively, so "Consent" runs the host instead of consent.
  auto r = run({"Consent"});
  EXPECT_NE(log().find("pontis-remote starting"), std::string::npos) << "other letter case goes to the host";
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    const auto name = e.path().filename().string();
    // Names beginning with the log's name are allowed, besides device.yaml; anything else is an
    // unexpected write.
    EXPECT_TRUE(name.starts_with("pontis-remote.log") || name == "device.yaml") << name;
  }
}

}  // namespace
}  // namespace pontis
