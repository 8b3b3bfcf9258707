// Processes started in a person's session: what they inherit from the root
// service (no descriptor, not its journal stream) and how their exit is read.
#include "platform/login_session/user_process.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "platform/process.hpp"
#include "platform/shell.hpp"
#include "support/temp_dir.hpp"

namespace pontis::platform {
namespace {

using namespace std::chrono_literals;

UserAccount me() {
  auto u = lookupUser(::geteuid());
  EXPECT_TRUE(u) << u.error().message();
  return u.value_or(UserAccount{});
}

// An answer that was never learned is no answer: a dialog whose exit status
// someone else collected (SIGCHLD ignored) must not read as "yes".
TEST(UserProcessTest, AnExitStatusReapedElsewhereIsNeverSuccess) {
  const UserAccount self = me();
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  const int refused = runAsUser(core::Context::background(), {"/bin/sh", "-c", "exit 1"}, self, {"PATH=/usr/bin:/bin"});
  const int crashed =
      runAsUser(core::Context::background(), {"/bin/sh", "-c", "kill -9 $$"}, self, {"PATH=/usr/bin:/bin"});
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(refused, -1);
  EXPECT_EQ(crashed, -1);
  // Reaped by us, the status is the program's own.
  EXPECT_EQ(runAsUser(core::Context::background(), {"/bin/sh", "-c", "exit 3"}, self, {"PATH=/usr/bin:/bin"}), 3);
}

// The shell's own streams (the redirection goes to a subshell's output).
constexpr const char* kStreams = "r=$(readlink /proc/$$/fd/1 /proc/$$/fd/2); printf '%s\\n' \"$r\" > \"$0\"";

// A worker writes its own log; the service's journal stream is not its to write to.
TEST(UserProcessTest, ThePersonsProcessesGetNoneOfTheServicesOutputStreams) {
  testing::TempDir dir;
  const std::string out = dir.file("streams");
  const int st = runAsUser(core::Context::background(), {"/bin/sh", "-c", kStreams, out}, me(), {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(st, 0);
  EXPECT_EQ(core::readFile(out).value_or(""), "/dev/null\n/dev/null\n");

  auto pid = launchAsUser({"/bin/sh", "-c", kStreams, out + "2"}, me(), {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(pid) << pid.error().message();
  waitForProcessExit(*pid);
  EXPECT_EQ(core::readFile(out + "2").value_or(""), "/dev/null\n/dev/null\n");
}

// Makes close_range fail with ENOSYS for this process and its children, as
// an older kernel or a strict container would (x86-64 system call numbers).
bool withoutCloseRange() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(UserProcessTest, NoDescriptorLeaksWhenCloseRangeFails) {
  const UserAccount self = me();
  // In a child of the test, so that the filter stays there.
  const pid_t child = ::fork();
  if (child == 0) {
    if (!withoutCloseRange()) ::_exit(90);
    if (::syscall(SYS_close_range, 1000u, 1001u, 0u) == 0 || errno != ENOSYS) ::_exit(91);
    const int secret = ::open("/dev/null", O_RDONLY);  // no close-on-exec, as a library might leave one
    if (secret < 0 || ::dup2(secret, 40) != 40 || ::dup2(secret, 300) != 300) ::_exit(92);
    const std::string probe = "test ! -e /proc/$$/fd/40 && test ! -e /proc/$$/fd/300";
    const int asUser = runAsUser(core::Context::background(), {"/bin/sh", "-c", probe}, self, {"PATH=/usr/bin:/bin"});
    if (asUser != 0) ::_exit(93);
    const ShellResult spawned = runShellContextEnv(core::Context::background(), "sh", probe, {});
    if (spawned.err || spawned.exitCode != 0) ::_exit(94);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "90/91: no filter; 92: set-up; 93: leaked into a person's process; "
                                       "94: leaked into a spawned command";
}

}  // namespace
}  // namespace pontis::platform
