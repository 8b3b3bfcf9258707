// The bounded runner: one program in its own process group, both output
// streams captured up to a limit, killed with its group when the context ends.
#include "platform/run_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/spawn.hpp"

namespace pontis::platform::detail {
namespace {

using Clock = std::chrono::steady_clock;

std::string exitText(int status) {
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    std::string s = name ? name : fmt::format("signal {}", WTERMSIG(status));
    if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
    return "signal: " + s;
  }
  return fmt::format("exit status {}", WEXITSTATUS(status));
}

}  // namespace

ShellResult runProcess(const core::Context& ctx, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env, const RunLimits& limits) {
  ShellResult res;
  const auto start = Clock::now();
  auto finish = [&] {
    res.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return std::move(res);
  };
  if (ctx.done()) {
    res.err = ctx.err();  // nothing is started for a request that is already over
    return finish();
  }
  auto path = argv.empty() ? core::Result<std::string>(core::fail("exec: no command")) : lookPath(argv[0]);
  if (!path) {
    res.err = path.error();
    return finish();
  }
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    res.err = core::Error("pipe: " + errnoText(errno));
    return finish();
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    res.err = core::Error("pipe: " + errnoText(errno));
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return finish();
  }
  Fd outR(outPipe[0]), errR(errPipe[0]);
  Spawned s;
  {
    Fd outW(outPipe[1]), errW(errPipe[1]);
    s = spawn(*path, argv, env.empty() ? nullptr : &env, outW.fd, errW.fd, true);
  }
  if (s.pid < 0) {
    res.err = core::Error(fmt::format("fork/exec {}: {}", *path, errnoText(s.err)));
    return finish();
  }
  if (limits.onStart) limits.onStart(s.pid);
  ::fcntl(outR.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(errR.fd, F_SETFL, O_NONBLOCK);

  auto wake = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto onCancel = ctx.onDone([wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake->fd, &one, sizeof one);
  });
  Fd pidfd(openPidfd(s.pid));

  bool exited = false, killed = false, lostStatus = false;
  int status = 0;
  Clock::time_point drainUntil{};
  char buf[65536];
  auto readInto = [&](Fd& fd, std::string& sink) {
    // A bounded number of reads per round, so that a fast writer cannot starve
    // the other stream or the cancellation.
    for (int round = 0; round < 16; round++) {
      const ssize_t n = ::read(fd.fd, buf, sizeof buf);
      if (n > 0) {
        const size_t room = limits.outputLimit - std::min(limits.outputLimit, sink.size());
        sink.append(buf, std::min(size_t(n), room));
        continue;
      }
      if (n < 0 && (errno == EINTR)) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd.reset();  // end of stream or error
      return;
    }
  };
  auto reap = [&](int flags) {
    pid_t r;
    do {
      r = ::waitpid(s.pid, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r == s.pid || (r < 0 && errno == ECHILD)) {
      // ECHILD: someone set SIGCHLD to be ignored and the child was reaped for us.
      lostStatus = r < 0;
      exited = true;
      drainUntil = Clock::now() + limits.drainAfterExit;
    }
  };

  while (true) {
    if (exited && ((outR.fd < 0 && errR.fd < 0) || Clock::now() >= drainUntil)) break;
    pollfd p[4];
    int np = 0, iOut = -1, iErr = -1, iPid = -1, iWake = -1;
    if (outR.fd >= 0) p[iOut = np++] = {outR.fd, POLLIN, 0};
    if (errR.fd >= 0) p[iErr = np++] = {errR.fd, POLLIN, 0};
    if (!exited && pidfd.fd >= 0) p[iPid = np++] = {pidfd.fd, POLLIN, 0};
    if (!killed && wake->fd >= 0) p[iWake = np++] = {wake->fd, POLLIN, 0};
    int timeout = -1;
    if (exited) {
      timeout = int(std::chrono::ceil<std::chrono::milliseconds>(drainUntil - Clock::now()).count());
      timeout = std::max(timeout, 0);
    } else if (pidfd.fd < 0) {
      timeout = 50;  // no process descriptor: look for the exit now and then
    }
    const int r = ::poll(p, nfds_t(np), timeout);
    if (r < 0 && errno != EINTR) break;
    if (iWake >= 0 && (p[iWake].revents & POLLIN)) {
      // The whole group: background children go too, and with them the pipes.
      ::kill(-s.pid, SIGKILL);
      killed = true;
    }
    if (iOut >= 0 && p[iOut].revents) readInto(outR, res.stdoutText);
    if (iErr >= 0 && p[iErr].revents) readInto(errR, res.stderrText);
    if (!exited && (pidfd.fd < 0 || (iPid >= 0 && p[iPid].revents))) reap(pidfd.fd < 0 ? WNOHANG : 0);
  }
  if (!exited) {
    ::kill(-s.pid, SIGKILL);
    reap(0);
  }
  onCancel.release();
  if (lostStatus) {
    res.exitCode = -1;
    res.err = core::Error("wait: " + errnoText(ECHILD));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    res.exitCode = 0;
  } else {
    res.exitCode = WIFSIGNALED(status) ? -1 : WEXITSTATUS(status);
    res.err = core::Error(exitText(status));
  }
  return finish();
}

}  // namespace pontis::platform::detail
