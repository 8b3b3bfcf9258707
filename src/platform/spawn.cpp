// Starting children: posix_spawn with a clean descriptor table and signal
// state, program lookup, environments, and the worker launch.
#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/process.hpp"

extern char** environ;

namespace pontis::platform {
namespace detail {

void Fd::reset() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return int(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

Spawned spawn(const std::string& path, const std::vector<std::string>& argv, const std::vector<std::string>* env,
              int stdoutFd, int stderrFd, bool ownGroup) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&fa, stderrFd, 2);
  // Nothing but 0-2 reaches the child, whatever another thread opened without
  // close-on-exec. Runs in the child after the dups: close_range, or a walk of
  // /proc/self/fd where that is missing.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // Children start with default signal handling whatever the host ignores or blocks.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  if (env) {
    for (const auto& e : *env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
  }
  Spawned out;
  out.err = posix_spawn(&out.pid, path.c_str(), &fa, &attr, cargv.data(), env ? cenv.data() : environ);
  if (out.err != 0) out.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return out;
}

// The program path for argv[0], or the Go-style error text.
core::Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string p = findProgram(name);
  if (p.empty()) return core::fail(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
  return p;
}

}  // namespace detail

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::string findProgram(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; e++) out.emplace_back(*e);
  return out;
}

core::Result<std::vector<std::string>> mergeEnvironment(const std::vector<std::string>& base,
                                                        const std::vector<std::string>& extra) {
  auto name = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
  std::vector<std::string> out = base;
  for (const auto& kv : extra) {
    if (kv.find('\0') != std::string::npos) return core::fail("invalid environment entry: contains NUL");
    // Without "=" the entry would silently unset the variable; its text may be a secret, so it is not quoted.
    if (kv.find('=') == std::string::npos) return core::fail("invalid environment entry: missing \"=\"");
    bool replaced = false;
    for (auto& have : out) {
      if (name(have) == name(kv)) {
        have = kv;
        replaced = true;
      }
    }
    if (!replaced) out.push_back(kv);
  }
  return out;
}

core::Result<int> launchInActiveSession(const std::vector<std::string>& argv, const LaunchOptions& opts) {
  if (argv.empty()) return core::fail("launch: empty command line");
  auto path = detail::lookPath(argv[0]);
  if (!path) return std::unexpected(path.error());
  std::vector<std::string> env;
  if (!opts.extraEnv.empty()) {
    auto merged = mergeEnvironment(currentEnvironment(), opts.extraEnv);
    if (!merged) return std::unexpected(merged.error());
    env = std::move(*merged);
  }
  return detail::adoptChild([&]() -> core::Result<int> {
    detail::Spawned s = detail::spawn(*path, argv, opts.extraEnv.empty() ? nullptr : &env, -1, -1, false);
    if (s.pid < 0) return core::fail(fmt::format("fork/exec {}: {}", *path, detail::errnoText(s.err)));
    return int(s.pid);
  });
}

core::Result<int> launchAsSystemInConsole(const std::vector<std::string>&, const LaunchOptions&) {
  return core::fail("SYSTEM console launch not supported on this platform");
}

}  // namespace pontis::platform
