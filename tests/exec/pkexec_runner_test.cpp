// The elevated runner against a stand-in for pkexec that plays each of its
// answers: the arguments and environment it is given, and how each answer reads.
#include "exec/pkexec_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace pontis::exec {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads a whole file into a string; used here for what the fake pkexec wrote.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Answers as told by the file "mode" (the environment does not reach it).
struct FakePkexec {
  pontis::testing::TempDir dir;
  PkexecOptions opts;
  // Writes a shell script that records its arguments one per line and its environment, then acts
  // on the mode file. It then drops its first argument and execs the rest, so in "run" mode the
  // real timeout and shell do the work.
  FakePkexec() {
    opts.program = dir.file("pkexec");
    // The 5 s limit shows up in the arguments as "--kill-after=5" and "5".
    opts.limit = 5s;
    std::ofstream(opts.program) << "#!/bin/sh\n"
                                << "printf '%s\\n' \"$@\" > '" << dir.file("argv") << "'\n"
                                << "env > '" << dir.file("env") << "'\n"
                                << "case $(cat '" << dir.file("mode") << "') in\n"
                                << "dismiss) echo 'Error executing command as another user: Request dismissed' >&2;"
                                << " exit 126;;\n"
                                << "refuse) printf 'Error executing command as another user: Not authorized\\n\\n"
                                << "This incident has been reported.\\n' >&2; exit 127;;\n"
                                << "noagent) echo 'Error executing command as another user: No authentication agent"
                                << " found.' >&2; exit 127;;\n"
                                << "hold) sleep 30;;\n"
                                << "esac\n"
                                << "shift\nexec \"$@\"\n";
    ::chmod(opts.program.c_str(), 0755);
  }
  // Sets the mode before each call, since the fake reads it afresh on every run.
  ElevatedOutcome run(const std::string& mode, const std::string& command,
                      const core::Context& ctx = core::Context::background()) {
    std::ofstream(dir.file("mode")) << mode;
    return runPkexec(ctx, command, opts);
  }
};

TEST(Pkexec, RunsTheShellUnderARootSideLimitWithACleanEnvironment) {
  FakePkexec pk;
  ::setenv("PONTIS_TEST_SECRET", "do-not-pass", 1);
  auto r = pk.run("run", "echo \"[$PONTIS_TEST_SECRET]\"; echo err >&2; exit 3");
  ::unsetenv("PONTIS_TEST_SECRET");
  // The arguments pin the disabled internal agent, a root-side timeout, and /bin/sh -c with the
  // command unchanged.
  EXPECT_EQ(slurp(pk.dir.file("argv")),
            "--disable-internal-agent\n/usr/bin/timeout\n--kill-after=5\n5\n/bin/sh\n-c\n"
            "echo \"[$PONTIS_TEST_SECRET]\"; echo err >&2; exit 3\n");
  EXPECT_THAT(slurp(pk.dir.file("env")), Not(HasSubstr("do-not-pass")));
  EXPECT_THAT(slurp(pk.dir.file("env")), HasSubstr("PATH=/usr/sbin:/usr/bin:/sbin:/bin"));
  // The variable set in the test's environment is empty inside the command.
  EXPECT_EQ(r.stdoutText, "[]\n");
  EXPECT_EQ(r.stderrText, "err\n");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_FALSE(r.declined);
  ASSERT_TRUE(r.err);
  // Exit 3 counts as having run: not declined, with the status as the error.
  EXPECT_EQ(r.err->message(), "exit status 3");
}

TEST(Pkexec, EachAnswerReadsAsItIs) {
  FakePkexec pk;
  auto dismissed = pk.run("dismiss", "id -u");
  EXPECT_TRUE(dismissed.declined);
  // A dismissed prompt is a decline with no error.
  EXPECT_FALSE(dismissed.err);
  auto refused = pk.run("refuse", "id -u");
  EXPECT_TRUE(refused.declined);
  auto noAgent = pk.run("noagent", "id -u");
  // Exit 127 with no agent is an error, not a decline, so the exit code alone does not decide.
  EXPECT_FALSE(noAgent.declined);
  ASSERT_TRUE(noAgent.err);
  EXPECT_EQ(noAgent.err->message(), "the administrator prompt cannot be shown in this session");
  // The command's own 126 and 127 are its results, not pkexec's.
  auto missing = pk.run("run", "no-such-program-pontis");
  EXPECT_EQ(missing.exitCode, 127);
  EXPECT_FALSE(missing.declined);
  auto notExecutable = pk.run("run", "exit 126");
  EXPECT_EQ(notExecutable.exitCode, 126);
  EXPECT_FALSE(notExecutable.declined);
  auto late = pk.run("run", "sleep 30");
  ASSERT_TRUE(late.err);
  // sleep 30 outlives the 5 s limit, and the reported duration stays under 15 s.
  EXPECT_EQ(late.err->message(), "context deadline exceeded");
  EXPECT_LT(late.durationMs, 15000);
}

TEST(Pkexec, AnOpenPromptEndsWithTheContext) {
  FakePkexec pk;
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), 300ms);
  // In hold mode the fake sleeps before anything runs, like an unanswered prompt, and the 300 ms
  // context must end it.
  auto r = pk.run("hold", "id -u", ctx);
  EXPECT_LT(r.durationMs, 5000);
  EXPECT_FALSE(r.declined);
  EXPECT_TRUE(r.err);
  // Releases the timeout context.
  cancel();
}

TEST(Pkexec, NotOfferedWithoutTheProgram) {
  PkexecOptions opts;
  opts.program = "/nonexistent/pkexec";
  // Availability follows the configured program path, and running anyway fails with exit -1 and an
  // error.
  EXPECT_FALSE(pkexecAvailable(opts));
  auto r = runPkexec(core::Context::background(), "id -u", opts);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_TRUE(r.err);
}

}  // namespace
}  // namespace pontis::exec
