/*
 * Tests for resolveShell, encodePowerShell and runShellContextEnv. resolveShell turns a shell name
 * and a command into a program and its arguments: cmd-style names go to cmd.exe /C, PowerShell
 * names go to powershell.exe with an encoded script that starts with a progress-silencing line,
 * and every other name goes to $SHELL -c, or to /bin/sh when SHELL is empty or unset.
 * runShellContextEnv runs that command under a context and reports an error, exit code, captured
 * stdout and stderr, and duration. ScopedEnv undoes each environment change a test makes, and
 * RunShellTest fixes SHELL to /bin/sh so Unix-style names run sh.
 */
#include "platform/shell.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/task.hpp"
#include "open_descriptors.hpp"

namespace pontis::platform {
namespace {

using namespace std::chrono_literals;

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  // Saves any current value first. A null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Restores the saved value, or unsets the variable if it had none when the scope began.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// SHELL is /bin/zsh here, so every name that is neither cmd-style nor PowerShell, including "" and
// "fish", resolves to zsh -c.
TEST(ResolveShellTest, ShellNames) {
  ScopedEnv shell("SHELL", "/bin/zsh");
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {"cmd", "cmd.exe", {"/C", "dir"}},
      {"BAT", "cmd.exe", {"/C", "dir"}},
      {"PowerShell",
       "powershell.exe",
       {"-NonInteractive", "-EncodedCommand", encodePowerShell("$ProgressPreference='SilentlyContinue'\ndir")}},
      {"pwsh",
       "powershell.exe",
       {"-NonInteractive", "-EncodedCommand", encodePowerShell("$ProgressPreference='SilentlyContinue'\ndir")}},
      {"bash", "/bin/zsh", {"-c", "dir"}},
      {"sh", "/bin/zsh", {"-c", "dir"}},
      {"", "/bin/zsh", {"-c", "dir"}},
      {"fish", "/bin/zsh", {"-c", "dir"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolveShell(c.name, "dir");
    EXPECT_EQ(r.program, c.program);
    EXPECT_EQ(r.args, c.args);
  }
}

// An unset SHELL and an empty one both fall back to /bin/sh.
TEST(ResolveShellTest, WithoutShellVariableUsesBinSh) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv shell("SHELL", value);
    auto r = resolveShell("bash", "echo hi");
    EXPECT_EQ(r.program, "/bin/sh");
    EXPECT_EQ(r.args, (std::vector<std::string>{"-c", "echo hi"}));
  }
}

// Empty input gives empty output. The emoji case checks that a code point above U+FFFF is split
// into a surrogate pair before encoding.
TEST(EncodePowerShellTest, Utf16LittleEndianBase64) {
  EXPECT_EQ(encodePowerShell(""), "");
  EXPECT_EQ(encodePowerShell("dir"), "ZABpAHIA");
  EXPECT_EQ(encodePowerShell("\u00e9\u20ac"), "6QCsIA==");
  EXPECT_EQ(encodePowerShell("\U0001F600"), "PdgA3g==");  // surrogate pair D83D DE00
  EXPECT_EQ(encodePowerShell("$ProgressPreference='SilentlyContinue'\nGet-Date"),
            "JABQAHIAbwBnAHIAZQBzAHMAUAByAGUAZgBlAHIAZQBuAGMAZQA9ACcAUwBpAGwAZQBuAHQAbAB5AEMAbwBuAHQAaQBuAHUAZQAnAAoARw"
            "BlAHQALQBEAGEAdABlAA==");
}

class RunShellTest : public ::testing::Test {
 protected:
  ScopedEnv shell_{"SHELL", "/bin/sh"};
};

// A nonzero exit becomes an "exit status N" error with N as exitCode and partial stdout kept.
// Death by signal gives exitCode -1.
TEST_F(RunShellTest, ExitCodesAndErrors) {
  auto ok = runShellContextEnv(core::Context::background(), "sh", "echo out; echo err >&2", {});
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.stdoutText, "out\n");
  EXPECT_EQ(ok.stderrText, "err\n");

  auto three = runShellContextEnv(core::Context::background(), "bash", "echo partial; exit 3", {});
  ASSERT_TRUE(three.err);
  EXPECT_EQ(three.err->message(), "exit status 3");
  EXPECT_EQ(three.exitCode, 3);
  EXPECT_EQ(three.stdoutText, "partial\n");

  auto killed = runShellContextEnv(core::Context::background(), "sh", "kill -KILL $$", {});
  ASSERT_TRUE(killed.err);
  EXPECT_EQ(killed.err->message(), "signal: killed");
  EXPECT_EQ(killed.exitCode, -1);
}

// A missing file and a non-executable regular file both fail to start with an error naming the
// path. exitCode stays 0 because nothing ran.
TEST_F(RunShellTest, ProgramThatCannotStart) {
  for (const char* shell : {"/nonexistent/shell", "/etc/hostname"}) {
    ScopedEnv s("SHELL", shell);
    auto r = runShellContextEnv(core::Context::background(), "bash", "true", {});
    ASSERT_TRUE(r.err) << shell;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err->message().find(shell), std::string::npos) << r.err->message();
  }
  auto r = runShellContextEnv(core::Context::background(), "cmd", "dir", {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "exec: \"cmd.exe\": executable file not found in $PATH");
  EXPECT_EQ(r.exitCode, 0);
}

// Extra entries replace inherited ones instead of duplicating them (grep counts one FOO), and the
// later of two duplicates wins. An entry containing a NUL is refused.
TEST_F(RunShellTest, ExtraEnvironmentReplacesInheritedEntries) {
  ScopedEnv foo("FOO", "1");
  auto r = runShellContextEnv(core::Context::background(), "sh", "echo \"$FOO $BAR\"; env | grep -c '^FOO='",
                              {"FOO=2", "BAR=x y"});
  EXPECT_EQ(r.stdoutText, "2 x y\n1\n");
  auto last = runShellContextEnv(core::Context::background(), "sh", "echo $FOO", {"FOO=2", "FOO=3"});
  EXPECT_EQ(last.stdoutText, "3\n");
  auto inherit = runShellContextEnv(core::Context::background(), "sh", "echo $FOO", {});
  EXPECT_EQ(inherit.stdoutText, "1\n");
  auto nul = runShellContextEnv(core::Context::background(), "sh", "echo $FOO", {std::string("FOO=a\0b", 7)});
  EXPECT_TRUE(nul.err);
  EXPECT_EQ(nul.stdoutText, "");
}

// LeakyDescriptors holds extra descriptors open. Listing /proc/self/fd from the child must show
// only 0, 1 and 2, with or without extra environment.
TEST_F(RunShellTest, CommandInheritsOnlyStandardDescriptors) {
  testing::LeakyDescriptors leaky;
  ASSERT_TRUE(leaky.ok());
  for (const std::vector<std::string>& extraEnv : {std::vector<std::string>{}, {"PONTIS_TEST=1"}}) {
    auto r = runShellContextEnv(core::Context::background(), "sh", "exec ls -l /proc/self/fd", extraEnv);
    ASSERT_FALSE(r.err) << r.err->message() << r.stderrText;
    EXPECT_EQ(testing::listedDescriptors(r.stdoutText), (std::set<int>{0, 1, 2})) << r.stdoutText;
  }
}

// An entry without "=" is refused before anything starts, so "ran" is never printed.
TEST_F(RunShellTest, EntryWithoutValueIsRefusedAndNothingRuns) {
  ScopedEnv foo("FOO", "1");
  auto r = runShellContextEnv(core::Context::background(), "sh", "echo \"ran ${FOO-unset}\"", {"FOO"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "invalid environment entry: missing \"=\"");
  EXPECT_EQ(r.stdoutText, "");
}

// The state letter sits two characters after the last ')' of /proc/<pid>/stat; rfind skips any
// parentheses inside the command name. For example, in "42 (sh) Z 1", close+2 is the 'Z'.
bool processGone(pid_t pid) {
  // Gone or a zombie waiting for its (new) parent: either way no longer running.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Cancelling after 500ms must end both the shell and its backgrounded sleep well before either
// sleep finishes.
TEST_F(RunShellTest, CancellationEndsTheCommandAndItsChildrenPromptly) {
  char tmpl[] = "/tmp/pontis-shell-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string pidFile = dir + "/child";
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(500ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = runShellContextEnv(ctx, "sh", "sleep 60 & echo $! > " + pidFile + "; sleep 60; echo never", {});
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(r.exitCode, -1);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.stdoutText, "");
  std::ifstream in(pidFile);
  pid_t child = 0;
  ASSERT_TRUE(in >> child);
  // Waits up to about one second for the orphaned child to die.
  for (int i = 0; i < 50 && !processGone(child); i++) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(processGone(child));
  std::system(("rm -rf " + dir).c_str());
}

// A context cancelled before the call yields "context canceled" with exitCode 0, and the command
// never runs, so no file appears.
TEST_F(RunShellTest, AlreadyCancelledStartsNothing) {
  char tmpl[] = "/tmp/pontis-shell-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  cancel();
  auto r = runShellContextEnv(ctx, "sh", "touch " + dir + "/ran", {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "context canceled");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(access((dir + "/ran").c_str(), F_OK), 0);
  std::system(("rm -rf " + dir).c_str());
}

// The background sleep keeps the output pipes open. The call must still return once the shell
// exits instead of waiting for the pipes to close.
TEST_F(RunShellTest, BackgroundChildHoldingThePipesDoesNotHoldTheCall) {
  const auto start = std::chrono::steady_clock::now();
  auto r = runShellContextEnv(core::Context::background(), "sh", "sleep 30 & echo done", {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.stdoutText, "done\n");
}

TEST_F(RunShellTest, OutputIsBoundedButDrained) {
  // 3 MiB on stdout: only the first MiB is kept, and the writer is not blocked.
  auto r =
      runShellContextEnv(core::Context::background(), "sh", "head -c 3145728 /dev/zero | tr '\\0' a; echo end >&2", {});
  EXPECT_FALSE(r.err);
  // Output past the limit is still read and dropped, so the writer finishes and its stderr line
  // arrives.
  EXPECT_EQ(r.stdoutText.size(), kShellOutputLimit);
  EXPECT_EQ(r.stdoutText.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(r.stderrText, "end\n");

  // An endless writer is ended by its deadline with memory bounded.
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), 1s);
  auto y = runShellContextEnv(ctx, "sh", "yes", {});
  // The deadline kills the writer, giving exitCode -1, while stdout stays capped at the limit.
  EXPECT_EQ(y.exitCode, -1);
  EXPECT_EQ(y.stdoutText.size(), kShellOutputLimit);
}

TEST_F(RunShellTest, DurationIsMeasured) {
  auto r = runShellContextEnv(core::Context::background(), "sh", "sleep 0.2", {});
  // The 180ms floor leaves slack below the 200ms sleep for timer granularity.
  EXPECT_GE(r.durationMs, 180);
  EXPECT_LT(r.durationMs, 5000);
}

}  // namespace
}  // namespace pontis::platform
