// fork+exec by hand: posix_spawn cannot change the user. Between fork and exec
// the child only makes async-signal-safe calls on data prepared beforehand.
#include "platform/login_session/user_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/errno_text.hpp"
#include "platform/process.hpp"

namespace pontis::platform {
namespace {

using core::errnoText;

// Everything the child needs, made before fork.
struct Prepared {
  std::string path;
  std::vector<std::string> argvStore, envStore;
  std::vector<char*> argv, envp;
  std::vector<gid_t> groups;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  bool switchUser = false;
};

core::Result<Prepared> prepare(const std::vector<std::string>& argv, const UserAccount& who,
                               const std::vector<std::string>& env) {
  if (argv.empty()) return core::fail("launch: empty command line");
  for (const auto& kv : env) {
    if (kv.find('\0') != std::string::npos || kv.find('=') == std::string::npos) {
      return core::fail("invalid environment entry");
    }
  }
  Prepared p;
  p.path = argv[0].find('/') != std::string::npos ? argv[0] : findProgram(argv[0]);
  if (p.path.empty()) return core::fail(fmt::format("exec: \"{}\": executable file not found in $PATH", argv[0]));
  if (::geteuid() != 0 && who.uid != ::geteuid()) return core::fail("only root can start a process as another user");
  p.switchUser = ::geteuid() == 0;
  p.argvStore = argv;
  p.envStore = env;
  for (auto& a : p.argvStore) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.envStore) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  p.groups = who.groups;
  if (p.groups.empty()) p.groups.push_back(who.gid);
  p.uid = who.uid;
  p.gid = who.gid;
  p.home = who.home.empty() ? "/" : who.home;
  return p;
}

[[noreturn]] void childFail(int errFd) {
  const int e = errno;
  [[maybe_unused]] auto n = ::write(errFd, &e, sizeof e);
  ::_exit(127);
}

// Closes every descriptor from 3 up except `keep`. close_range may be missing
// (an older kernel, a container's filter), so /proc/self/fd is read with raw
// system calls, and without /proc every possible number is closed.
void closeInherited(int keep) {
  bool closed = keep <= 3 || ::syscall(SYS_close_range, 3u, unsigned(keep - 1), 0u) == 0;
  closed = ::syscall(SYS_close_range, unsigned(keep + 1), UINT_MAX, 0u) == 0 && closed;
  if (closed) return;
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(dirent64) char buf[4096];
    // Closing while reading may skip entries: read again until a pass closes nothing.
    for (bool again = true; again;) {
      again = false;
      long n;
      while ((n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
        for (long off = 0; off < n;) {
          const auto* d = reinterpret_cast<const dirent64*>(buf + off);
          off += d->d_reclen;
          int fd = 0;
          const char* c = d->d_name;
          if (*c == '\0') continue;
          for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
          if (*c != '\0' || fd < 3 || fd == keep || fd == dir) continue;
          ::close(fd);
          again = true;
        }
      }
      if (n < 0) break;
      if (again) ::lseek(dir, 0, SEEK_SET);
    }
    ::close(dir);
    return;
  }
  rlimit lim{};
  const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? std::min<rlim_t>(lim.rlim_cur, 1 << 20) : 65536;
  for (rlim_t fd = 3; fd < top; ++fd) {
    if (int(fd) != keep) ::close(int(fd));
  }
}

[[noreturn]] void child(const Prepared& p, int errFd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  }
  if (::setpgid(0, 0) != 0) childFail(errFd);
  // The service's output is its journal stream: the person's processes get
  // none of it (the worker writes a log of its own).
  const int devnull = ::open("/dev/null", O_RDWR);
  if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(devnull, 1) < 0 || ::dup2(devnull, 2) < 0) childFail(errFd);
  // Nothing but 0-2 and the error pipe (close-on-exec) reaches the program.
  closeInherited(errFd);
  if (p.switchUser) {
    if (::setgroups(p.groups.size(), p.groups.data()) != 0) childFail(errFd);
    if (::setgid(p.gid) != 0) childFail(errFd);
    if (::setuid(p.uid) != 0) childFail(errFd);
    // A user that could take root back would not have been switched to.
    if (p.uid != 0 && ::setuid(0) == 0) {
      errno = EPERM;
      childFail(errFd);
    }
  }
  if (::chdir(p.home.c_str()) != 0 && ::chdir("/") != 0) childFail(errFd);
  ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
  childFail(errFd);
}

// Forks and execs; answers the pid once exec succeeded.
core::Result<int> forkExec(const Prepared& p) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return core::fail("pipe: " + errnoText(errno));
  const pid_t pid = ::fork();
  if (pid == 0) child(p, pipeFds[1]);
  ::close(pipeFds[1]);
  if (pid < 0) {
    const int e = errno;
    ::close(pipeFds[0]);
    return core::fail(fmt::format("fork/exec {}: {}", p.path, errnoText(e)));
  }
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(pipeFds[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(pipeFds[0]);
  if (n == ssize_t(sizeof childErr)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return core::fail(fmt::format("fork/exec {} as uid {}: {}", p.path, p.uid, errnoText(childErr)));
  }
  return int(pid);
}

}  // namespace

core::Result<UserAccount> lookupUser(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0 || found == nullptr) return core::fail(fmt::format("no user with uid {}", uid));
  UserAccount a;
  a.uid = pw.pw_uid;
  a.gid = pw.pw_gid;
  a.name = pw.pw_name;
  a.home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  a.shell = pw.pw_shell != nullptr && *pw.pw_shell != '\0' ? pw.pw_shell : "/bin/sh";
  int n = 32;
  a.groups.resize(size_t(n));
  while (::getgrouplist(a.name.c_str(), a.gid, a.groups.data(), &n) < 0) a.groups.resize(size_t(n) + 1);
  a.groups.resize(size_t(n));
  return a;
}

core::Result<int> launchAsUser(const std::vector<std::string>& argv, const UserAccount& who,
                               const std::vector<std::string>& env) {
  auto p = prepare(argv, who, env);
  if (!p) return std::unexpected(p.error());
  return detail::adoptChild([&] { return forkExec(*p); });
}

int runAsUser(const core::Context& ctx, const std::vector<std::string>& argv, const UserAccount& who,
              const std::vector<std::string>& env) {
  if (ctx.done()) return -1;
  auto p = prepare(argv, who, env);
  if (!p) return -1;
  auto pid = forkExec(*p);
  if (!pid) return -1;
  const int pidfd = int(::syscall(SYS_pidfd_open, *pid, 0));
  // Shared with the callback, which may still be running when this returns.
  auto wake = std::shared_ptr<int>(new int(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), [](int* fd) {
    if (*fd >= 0) ::close(*fd);
    delete fd;
  });
  auto onCancel = ctx.onDone([wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(*wake, &one, sizeof one);
  });
  int status = 0;
  bool killed = false, reaped = false;
  for (;;) {
    const pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) {
      reaped = true;
      break;
    }
    // ECHILD: reaped elsewhere (SIGCHLD ignored), so its answer is unknown.
    if (r < 0 && errno != EINTR) break;
    if (!killed && ctx.done()) {
      ::kill(-*pid, SIGKILL);
      killed = true;
    }
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {*wake, POLLIN, 0}};
    ::poll(fds, killed ? 1 : 2, pidfd < 0 ? 100 : -1);
  }
  onCancel.release();
  if (pidfd >= 0) ::close(pidfd);
  if (!reaped || killed || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace pontis::platform
