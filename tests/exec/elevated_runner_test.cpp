// The administrator runner's reading of pkexec, against a stand-in program that
// behaves as pkexec does for each answer of the person or the policy. The real
// pkexec with a private polkit (and the root-side timer, which only a root
// command needs) is exercised by polkit/polkit_elevated_test.sh.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "exec/elevated_runner.hpp"
#include "support/temp_dir.hpp"

namespace pontis::exec {
namespace {

using namespace std::chrono_literals;

// Reads its behaviour from "mode" beside it; "allow" drops pkexec's own
// option and runs the rest, as pkexec does once the person said yes.
constexpr const char* kFakePkexec = R"(#!/bin/sh
mode=$(cat "$(dirname "$0")/mode")
case "$mode" in
  allow) shift; exec "$@" ;;
  dismiss) echo "Error executing command as another user: Request dismissed" >&2; exit 126 ;;
  refuse) printf 'Error executing command as another user: Not authorized\n\nThis incident has been reported.\n' >&2; exit 127 ;;
  noagent) echo "Error executing command as another user: No authentication agent found." >&2; exit 127 ;;
  prompt) exec sleep 30 ;;
esac
)";

class ElevatedRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.file("pkexec")) << kFakePkexec;
    ::chmod(dir_.file("pkexec").c_str(), 0755);
  }
  ElevatedResult run(const std::string& mode, const std::string& command, std::chrono::milliseconds limit = 20s,
                     const core::Context& ctx = core::Context()) {
    std::ofstream(dir_.file("mode")) << mode;
    return runWithPkexec(ctx, command, {dir_.file("pkexec"), limit});
  }
  testing::TempDir dir_;
};

struct Case {
  const char* name;
  const char* mode;
  const char* command;
  std::string stdoutText;
  std::string stderrText;  // "" checks nothing
  int64_t exitCode;
  bool declined;
  std::string err;  // "" none; else a part of the error text
};

TEST_F(ElevatedRunnerTest, EachAnswerOfThePromptAndEachEndOfTheCommand) {
  const Case cases[] = {
      {"ran", "allow", "echo out; echo err >&2; exit 3", "out\n", "err\n", 3, false, "exit status 3"},
      {"ran cleanly", "allow", "printf '%s' \"$(id -u)\"", std::to_string(::getuid()), "", 0, false, ""},
      // The command's own 126/127 are not the person's answer.
      {"command not found", "allow", "no-such-command-pontis", "", "", 127, false, "exit status 127"},
      {"command not executable", "allow", "exit 126", "", "", 126, false, "exit status 126"},
      {"dismissed", "dismiss", "id -u", "", "", -1, true, ""},
      {"refused by policy", "refuse", "id -u", "", "", -1, true, ""},
      {"no agent", "noagent", "id -u", "", "", -1, false, "no polkit authentication agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.mode, c.command);
    EXPECT_EQ(r.stdoutText, c.stdoutText);
    if (!c.stderrText.empty()) {
      EXPECT_EQ(r.stderrText, c.stderrText);
    }
    EXPECT_EQ(r.stderrText.find("pontis-elevated-"), std::string::npos) << "the marker leaked: " << r.stderrText;
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.declined, c.declined);
    if (c.err.empty()) {
      EXPECT_FALSE(r.err) << r.err->message();
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err->message().find(c.err), std::string::npos) << r.err->message();
    }
  }
}

TEST_F(ElevatedRunnerTest, TheCommandGetsACleanEnvironment) {
  ::setenv("PONTIS_TEST_SECRET_VALUE", "do-not-pass", 1);
  const auto r = run("allow", "echo \"${PONTIS_TEST_SECRET_VALUE:-unset}\"; echo \"$PATH\"");
  ::unsetenv("PONTIS_TEST_SECRET_VALUE");
  EXPECT_EQ(r.stdoutText, "unset\n/usr/sbin:/usr/bin:/sbin:/bin\n");
}

TEST_F(ElevatedRunnerTest, TheLimitCoversThePromptAndTheCommand) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = run("prompt", "id -u", 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "the administrator prompt was not answered in time");
  EXPECT_FALSE(r.declined);

  // The root-side timer's own code, 124, is the command's when the limit was not reached.
  r = run("allow", "exit 124", 20s);
  EXPECT_EQ(r.exitCode, 124);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "exit status 124");
}

TEST_F(ElevatedRunnerTest, AnEndedSessionStopsAnOpenPrompt) {
  auto [ctx, cancel] = core::withCancel(core::Context());
  std::thread later([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  const auto r = run("prompt", "id -u", 20s, ctx);
  later.join();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "stopped");
  EXPECT_FALSE(r.declined);
}

TEST(FindElevatedRunner, OfferedOnlyWithADisplayAndASetUserIdPkexec) {
  testing::TempDir dir;
  std::ofstream(dir.file("pkexec")) << "#!/bin/sh\n";
  ::chmod(dir.file("pkexec").c_str(), 0755);
  const auto env = [](std::string display) {
    return [display](const char* name) { return std::string(name) == "DISPLAY" ? display : std::string(); };
  };
  EXPECT_FALSE(findElevatedRunner(env(":0"), dir.file("pkexec"))) << "a program without the set-user-id bit";
  EXPECT_FALSE(findElevatedRunner(env(":0"), dir.file("missing")));
  EXPECT_FALSE(findElevatedRunner(env(""), "/usr/bin/pkexec")) << "no display to show the prompt on";
  if (::geteuid() == 0) {
    EXPECT_FALSE(findElevatedRunner(env(":0"), "/usr/bin/pkexec")) << "root needs no prompt";
  }
}

}  // namespace
}  // namespace pontis::exec
