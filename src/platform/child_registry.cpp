// The registry of our launched children: each is reaped by a thread of its
// own, and a kill or wait by number never reaches a process that is not ours.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/wait.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"

namespace pontis::platform {
namespace {

using detail::errnoText;
using detail::Fd;
using detail::openPidfd;

// What one of our launched children did.
struct Child {
  core::OneShot exited;
  int status = 0;
};

// Launched children until they are reaped. A reaped number is remembered a
// while longer, so that a late kill or wait (a supervisor racing the exit)
// never reaches whoever gets the number next; the kernel handing it to a new
// child of ours ends that.
constexpr size_t kReapedMemory = 64;

std::mutex gChildrenMu;
std::map<int, std::shared_ptr<Child>> gChildren;
std::deque<int> gReaped;

struct ChildLookup {
  std::shared_ptr<Child> live;
  bool reaped = false;
};

ChildLookup findChild(int pid) {
  std::lock_guard lock(gChildrenMu);
  if (auto it = gChildren.find(pid); it != gChildren.end()) return {it->second, false};
  return {nullptr, std::find(gReaped.begin(), gReaped.end(), pid) != gReaped.end()};
}

// Called with gChildrenMu held.
void forgetReaped(int pid) { std::erase(gReaped, pid); }

void markReaped(int pid, const std::shared_ptr<Child>& child) {
  std::lock_guard lock(gChildrenMu);
  auto it = gChildren.find(pid);
  if (it == gChildren.end() || it->second != child) return;  // the number already went to a newer child
  gChildren.erase(it);
  gReaped.push_back(pid);
  if (gReaped.size() > kReapedMemory) gReaped.pop_front();
}

}  // namespace

core::Status killProcess(int pid) {
  if (pid <= 0) return core::ok();
  if (auto child = findChild(pid); child.reaped || (child.live && child.live->exited.ready())) {
    return core::fail(errnoText(ESRCH));
  }
  if (::kill(pid, SIGKILL) != 0) return core::fail(errnoText(errno));
  return core::ok();
}

bool waitForProcessExit(const core::Context& ctx, int pid) {
  if (pid <= 0) return true;
  auto child = findChild(pid);
  if (child.reaped) return true;
  if (child.live) return core::waitFirst({&child.live->exited, &ctx.doneSource()}) == 0;
  Fd pidfd(openPidfd(pid));
  if (pidfd.fd < 0) {
    if (errno == ESRCH) return true;
    // No process descriptors: the signal-0 probe is the remaining way.
    while (::kill(pid, 0) == 0 || errno != ESRCH) {
      if (!ctx.sleepFor(std::chrono::milliseconds(100))) return false;
    }
    return true;
  }
  // The descriptor becomes readable when the process ends (also while unreaped).
  auto wake = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto onCancel = ctx.onDone([wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake->fd, &one, sizeof one);
  });
  while (true) {
    pollfd p[2] = {{pidfd.fd, POLLIN, 0}, {wake->fd, POLLIN, 0}};
    const int r = ::poll(p, wake->fd >= 0 ? 2 : 1, wake->fd >= 0 ? -1 : 100);
    if (r < 0 && errno != EINTR) return false;
    if (p[0].revents) return true;
    if (ctx.done()) return false;
  }
}

void waitForProcessExit(int pid) { waitForProcessExit(core::Context::background(), pid); }

core::Status killProcessGroup(int pid) {
  if (pid <= 0) return core::ok();
  if (auto child = findChild(pid); child.reaped || (child.live && child.live->exited.ready())) {
    return core::fail(errnoText(ESRCH));
  }
  if (::kill(-pid, SIGKILL) != 0) return core::fail(errnoText(errno));
  return core::ok();
}

namespace detail {

core::Result<int> adoptChild(const std::function<core::Result<int>()>& start) {
  // Registered before anyone can ask about it; the reaper thread owns the wait.
  std::lock_guard lock(gChildrenMu);
  auto pid = start();
  if (!pid) return pid;
  auto child = std::make_shared<Child>();
  gChildren[*pid] = child;
  forgetReaped(*pid);
  std::thread([pid = *pid, child] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child->status = status;
    markReaped(pid, child);
    child->exited.fire();
  }).detach();
  return pid;
}

size_t liveChildren() {
  std::lock_guard lock(gChildrenMu);
  return gChildren.size();
}

}  // namespace detail
}  // namespace pontis::platform
