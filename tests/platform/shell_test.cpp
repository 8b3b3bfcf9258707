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
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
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

TEST(ResolveShellTest, ShellNames) {
  ScopedEnv shell("SHELL", "/bin/zsh");
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {"cmd", "cmd.exe", {"/C", "dir"}},
      {"BAT", "cmd.exe", {"/C", "dir"}},
      {"PowerShell", "powershell.exe", {"-NonInteractive", "-EncodedCommand", EncodePowerShell("$ProgressPreference='SilentlyContinue'\ndir")}},
      {"pwsh", "powershell.exe", {"-NonInteractive", "-EncodedCommand", EncodePowerShell("$ProgressPreference='SilentlyContinue'\ndir")}},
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

TEST(ResolveShellTest, WithoutShellVariableUsesBinSh) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv shell("SHELL", value);
    auto r = resolveShell("bash", "echo hi");
    EXPECT_EQ(r.program, "/bin/sh");
    EXPECT_EQ(r.args, (std::vector<std::string>{"-c", "echo hi"}));
  }
}

TEST(EncodePowerShellTest, Utf16LittleEndianBase64) {
  EXPECT_EQ(EncodePowerShell(""), "");
  EXPECT_EQ(EncodePowerShell("dir"), "ZABpAHIA");
  EXPECT_EQ(EncodePowerShell("\u00e9\u20ac"), "6QCsIA==");
  EXPECT_EQ(EncodePowerShell("\U0001F600"), "PdgA3g==");  // surrogate pair D83D DE00
  EXPECT_EQ(EncodePowerShell("$ProgressPreference='SilentlyContinue'\nGet-Date"),
            "JABQAHIAbwBnAHIAZQBzAHMAUAByAGUAZgBlAHIAZQBuAGMAZQA9ACcAUwBpAGwAZQBuAHQAbAB5AEMAbwBuAHQAaQBuAHUAZQAnAAoARwBlAHQALQBEAGEAdABlAA==");
}

class RunShellTest : public ::testing::Test {
 protected:
  ScopedEnv shell_{"SHELL", "/bin/sh"};
};

TEST_F(RunShellTest, ExitCodesAndErrors) {
  auto ok = RunShellContextEnv(core::Context::background(), "sh", "echo out; echo err >&2", {});
  EXPECT_FALSE(ok.Err);
  EXPECT_EQ(ok.ExitCode, 0);
  EXPECT_EQ(ok.Stdout, "out\n");
  EXPECT_EQ(ok.Stderr, "err\n");

  auto three = RunShellContextEnv(core::Context::background(), "bash", "echo partial; exit 3", {});
  ASSERT_TRUE(three.Err);
  EXPECT_EQ(three.Err->message(), "exit status 3");
  EXPECT_EQ(three.ExitCode, 3);
  EXPECT_EQ(three.Stdout, "partial\n");

  auto killed = RunShellContextEnv(core::Context::background(), "sh", "kill -KILL $$", {});
  ASSERT_TRUE(killed.Err);
  EXPECT_EQ(killed.Err->message(), "signal: killed");
  EXPECT_EQ(killed.ExitCode, -1);
}

TEST_F(RunShellTest, ProgramThatCannotStart) {
  for (const char* shell : {"/nonexistent/shell", "/etc/hostname"}) {
    ScopedEnv s("SHELL", shell);
    auto r = RunShellContextEnv(core::Context::background(), "bash", "true", {});
    ASSERT_TRUE(r.Err) << shell;
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_NE(r.Err->message().find(shell), std::string::npos) << r.Err->message();
  }
  auto r = RunShellContextEnv(core::Context::background(), "cmd", "dir", {});
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(), "exec: \"cmd.exe\": executable file not found in $PATH");
  EXPECT_EQ(r.ExitCode, 0);
}

TEST_F(RunShellTest, ExtraEnvironmentReplacesInheritedEntries) {
  ScopedEnv foo("FOO", "1");
  auto r = RunShellContextEnv(core::Context::background(), "sh", "echo \"$FOO $BAR\"; env | grep -c '^FOO='",
                              {"FOO=2", "BAR=x y"});
  EXPECT_EQ(r.Stdout, "2 x y\n1\n");
  auto last = RunShellContextEnv(core::Context::background(), "sh", "echo $FOO", {"FOO=2", "FOO=3"});
  EXPECT_EQ(last.Stdout, "3\n");
  auto inherit = RunShellContextEnv(core::Context::background(), "sh", "echo $FOO", {});
  EXPECT_EQ(inherit.Stdout, "1\n");
  auto nul = RunShellContextEnv(core::Context::background(), "sh", "echo $FOO", {std::string("FOO=a\0b", 7)});
  EXPECT_TRUE(nul.Err);
  EXPECT_EQ(nul.Stdout, "");
}

TEST_F(RunShellTest, CommandInheritsOnlyStandardDescriptors) {
  testing::LeakyDescriptors leaky;
  ASSERT_TRUE(leaky.ok());
  for (const std::vector<std::string>& extraEnv : {std::vector<std::string>{}, {"PONTIS_TEST=1"}}) {
    auto r = RunShellContextEnv(core::Context::background(), "sh", "exec ls -l /proc/self/fd", extraEnv);
    ASSERT_FALSE(r.Err) << r.Err->message() << r.Stderr;
    EXPECT_EQ(testing::listedDescriptors(r.Stdout), (std::set<int>{0, 1, 2})) << r.Stdout;
  }
}

TEST_F(RunShellTest, EntryWithoutValueIsRefusedAndNothingRuns) {
  ScopedEnv foo("FOO", "1");
  auto r = RunShellContextEnv(core::Context::background(), "sh", "echo \"ran ${FOO-unset}\"", {"FOO"});
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(), "invalid environment entry: missing \"=\"");
  EXPECT_EQ(r.Stdout, "");
}

bool processGone(pid_t pid) {
  // Gone or a zombie waiting for its (new) parent: either way no longer running.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST_F(RunShellTest, CancellationEndsTheCommandAndItsChildrenPromptly) {
  char tmpl[] = "/tmp/pontis-shell-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string pidFile = dir + "/child";
  auto [ctx, cancel] = core::with_cancel(core::Context::background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(500ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = RunShellContextEnv(ctx, "sh", "sleep 60 & echo $! > " + pidFile + "; sleep 60; echo never", {});
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(r.ExitCode, -1);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Stdout, "");
  std::ifstream in(pidFile);
  pid_t child = 0;
  ASSERT_TRUE(in >> child);
  for (int i = 0; i < 50 && !processGone(child); i++) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(processGone(child));
  std::system(("rm -rf " + dir).c_str());
}

TEST_F(RunShellTest, AlreadyCancelledStartsNothing) {
  char tmpl[] = "/tmp/pontis-shell-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto [ctx, cancel] = core::with_cancel(core::Context::background());
  cancel();
  auto r = RunShellContextEnv(ctx, "sh", "touch " + dir + "/ran", {});
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(), "context canceled");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_NE(access((dir + "/ran").c_str(), F_OK), 0);
  std::system(("rm -rf " + dir).c_str());
}

TEST_F(RunShellTest, BackgroundChildHoldingThePipesDoesNotHoldTheCall) {
  const auto start = std::chrono::steady_clock::now();
  auto r = RunShellContextEnv(core::Context::background(), "sh", "sleep 30 & echo done", {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Stdout, "done\n");
}

TEST_F(RunShellTest, OutputIsBoundedButDrained) {
  // 3 MiB on stdout: only the first MiB is kept, and the writer is not blocked.
  auto r = RunShellContextEnv(core::Context::background(), "sh", "head -c 3145728 /dev/zero | tr '\\0' a; echo end >&2", {});
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Stdout.size(), kShellOutputLimit);
  EXPECT_EQ(r.Stdout.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(r.Stderr, "end\n");

  // An endless writer is ended by its deadline with memory bounded.
  auto [ctx, cancel] = core::with_timeout(core::Context::background(), 1s);
  auto y = RunShellContextEnv(ctx, "sh", "yes", {});
  EXPECT_EQ(y.ExitCode, -1);
  EXPECT_EQ(y.Stdout.size(), kShellOutputLimit);
}

TEST_F(RunShellTest, DurationIsMeasured) {
  auto r = RunShellContextEnv(core::Context::background(), "sh", "sleep 0.2", {});
  EXPECT_GE(r.DurationMs, 180);
  EXPECT_LT(r.DurationMs, 5000);
}

}  // namespace
}  // namespace pontis::platform
