#include "browser/proc_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace pontis::browser {
namespace {

constexpr const char* kReleaseWord = "done\n";

// The watcher leaves the shell that started it at once (so it is reaped here
// and adopted by init), then blocks reading descriptor 3. Every copy of our
// end is this process's (close-on-exec), so end of file comes exactly
// when this process is gone or the guard is dropped without its word.
constexpr const char* kWatcher =
    "( trap '' HUP INT TERM PIPE\n"
    "  IFS= read -r word <&3\n"
    "  [ \"$word\" = done ] && exit 0\n"
    "  kill -s KILL -- \"-$1\" 2>/dev/null\n"
    "  for pause in 0.2 0.5 1 2; do\n"
    "    rm -rf -- \"$2\" 2>/dev/null\n"
    "    [ -e \"$2\" ] || exit 0\n"
    "    sleep \"$pause\"\n"
    "  done\n"
    ") &\n";

}  // namespace

ProcGuard& ProcGuard::operator=(ProcGuard&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

core::Result<ProcGuard> ProcGuard::start(pid_t group, const std::string& profileDir) {
  if (group <= 1) return core::fail("browser guard: no process group");
  // A socket rather than a pipe: the release word may be sent with no reader
  // left (MSG_NOSIGNAL) without raising SIGPIPE here.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return core::fail(std::string("browser guard: socket pair: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 3);
  posix_spawn_file_actions_addclosefrom_np(&fa, 4);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A group of its own: whatever kills this process's group leaves the watcher.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::string groupText = std::to_string(group);
  std::vector<std::string> argv = {"/bin/sh", "-c", kWatcher, "pontis-browser-guard", groupText, profileDir};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return core::fail(std::string("browser guard: start: ") + std::strerror(rc));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::close(fds[1]);
    return core::fail("browser guard: the watcher did not start");
  }
  return ProcGuard(fds[1]);
}

void ProcGuard::release() {
  if (fd_ < 0) return;
  const size_t n = std::strlen(kReleaseWord);
  ssize_t w;
  do {
    w = ::send(fd_, kReleaseWord, n, MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace pontis::browser
