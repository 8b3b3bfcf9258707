/*
 * Launches a browser, tracks its page targets over the DevTools pipe, and tears it down.
 * launchBrowser creates a fresh profile directory and a pipe pair, spawns the browser, starts a
 * ProcGuard, then calls start. start subscribes to events, waits for the first reply, turns on
 * target discovery and attaches to the first page. A waiter thread reaps the process and fires
 * exited_, while kill, run once, closes the browser and removes the profile. onEvent records new
 * pages as popups, unless currentTab is creating one itself, and drops the driven tab when its
 * target is destroyed.
 */
#include "browser/browser_proc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "browser/browser_error.hpp"
#include "browser/pipe_transport.hpp"
#include "browser/profile.hpp"
#include "core/files.hpp"

// The calling process's environment, passed unchanged to posix_spawn.
extern char** environ;

namespace pontis::browser {
namespace {

// Starts the browser in a process group of its own with `childFd` as its
// descriptors 3 and 4, standard streams on /dev/null and nothing else open.
core::Result<pid_t> spawnBrowser(const std::vector<std::string>& argv, int childFd) {
  // The file actions run in order: three opens, two dup2 calls, then closing every descriptor from
  // 5 up, which also closes childFd if it is above 4.
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, childFd, 3);
  posix_spawn_file_actions_adddup2(&fa, childFd, 4);
  posix_spawn_file_actions_addclosefrom_np(&fa, 5);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // The child starts with no blocked signals, and these signals are reset to default, so an ignore
  // set in this process does not carry over.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A process group id of 0 makes the child the leader of a new group whose id is its pid, so
  // kill(-pid) reaches everything it starts.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // argv[0] is used as a path with no PATH search. posix_spawn returns the error number itself
  // rather than setting errno.
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return core::fail(std::string("start browser: ") + std::strerror(rc));
  return pid;
}

}  // namespace

// For ("/p", true) this gives 8 arguments, from "--user-data-dir=/p" to "about:blank"; without an
// X11 display it gives 7.
std::vector<std::string> browserArguments(const std::string& profileDir, bool x11Display) {
  std::vector<std::string> a = {"--user-data-dir=" + profileDir, "--remote-debugging-pipe", "--no-first-run",
                                "--no-default-browser-check", "--auth-schemes=basic,digest"};
  if (x11Display) a.emplace_back("--ozone-platform=x11");
  a.emplace_back("--password-store=basic");
  a.emplace_back("about:blank");
  return a;
}

BrowserProc::BrowserProc(pid_t pid, std::string dir) : pid_(pid), dir_(std::move(dir)) {
  // WNOWAIT waits for the exit but leaves the child unreaped, so the group kill below cannot reach
  // a reused id. EINTR retries both waits.
  waiter_ = std::thread([this] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    // The group's id stays reserved while the leader is unreaped: whatever
    // the browser left running goes with it.
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    exited_.fire();
  });
}

// kill runs before join because the waiter thread ends only after the process has exited.
BrowserProc::~BrowserProc() {
  kill();
  if (waiter_.joinable()) waiter_.join();
}

// Needs both the process running and the DevTools client alive.
bool BrowserProc::alive() const { return !exited_.ready() && cdp_ && cdp_->alive(); }

void BrowserProc::kill() {
  std::call_once(killOnce_, [this] {
    if (cdp_ && cdp_->alive()) {
      // The polite close is bounded by kCloseRequestTimeout, and then the browser gets up to
      // kExitWait to exit.
      auto [ctx, cancel] = core::withTimeout(core::Context::background(), kCloseRequestTimeout);
      (void)cdp_->call(ctx, "", "Browser.close");
      cancel();
      core::waitFirst({&exited_}, kExitWait);
    }
    // If it is still running, the whole group and then the leader are killed, waiting up to
    // kExitWait again.
    if (!exited_.ready()) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      core::waitFirst({&exited_}, kExitWait);
    }
    if (cdp_) {
      // Unsubscribing before closing the client keeps no further events flowing to onEvent.
      if (unsubscribe_) unsubscribe_();
      cdp_->close();
    }
    release();
    // Up to kProfileRemoveAttempts tries, each followed by a kProfileRemovePause sleep, stopping
    // once the directory is gone. With 10 × 150 ms that is at most 1.5 s of pauses.
    for (int i = 0; i < kProfileRemoveAttempts; ++i) {
      const bool removed = removeProfileDir(dir_);
      std::this_thread::sleep_for(kProfileRemovePause);
      if (removed && !core::pathExists(dir_)) break;
    }
    // The guard is let go only after the process and profile are handled.
    guard_.release();
  });
}

core::Status BrowserProc::start(const core::Context& ctx, int pipeFd) {
  cdp_ = CdpClient::start(std::make_unique<PipeTransport>(pipeFd));
  std::weak_ptr<BrowserProc> weak = weak_from_this();
  // The callback holds only a weak pointer, so the subscription does not keep this object alive;
  // events arriving after destruction are dropped.
  unsubscribe_ = cdp_->subscribe([weak](const CdpEvent& ev) {
    if (auto self = weak.lock()) self->onEvent(ev);
  });
  // The first reply says the browser is listening on its pipe.
  auto targets = cdp_->call(ctx, "", "Target.getTargets");
  if (!targets) {
    // A closed channel counts as an exit only if exited_ is the first of the two to fire within
    // kExitWait.
    if (isCdpClosed(targets.error()) && core::waitFirst({&exited_, &ctx.doneSource()}, kExitWait) == 0) {
      return core::fail("browser exited during start");
    }
    // The deadline here is kLaunchTimeout, set by launchBrowser.
    if (core::is(ctx.err(), core::kDeadlineExceeded)) return core::fail("browser did not open its debugging port");
    return std::unexpected(targets.error());
  }
  std::string first;
  // Existing pages go into known_ so their later targetCreated events are not taken as popups. The
  // first page becomes the driven tab.
  if (targets->is_object() && targets->contains("targetInfos") && (*targets)["targetInfos"].is_array()) {
    std::lock_guard lock(mu_);
    for (const auto& t : (*targets)["targetInfos"]) {
      if (strOf(t, "type") != "page") continue;
      const std::string id = strOf(t, "targetId");
      known_.insert(id);
      if (first.empty()) first = id;
    }
  }
  // Discovery is enabled only after known_ is filled.
  if (auto r = cdp_->call(ctx, "", "Target.setDiscoverTargets", {{"discover", true}}); !r) {
    return std::unexpected(r.error());
  }
  if (!first.empty()) {
    if (auto t = attach(ctx, first); !t) return std::unexpected(t.error());
  }
  return core::ok();
}

void BrowserProc::onEvent(const CdpEvent& ev) {
  // Session events go to the driven tab only if they carry its session. The tab is copied under
  // the lock and called outside it.
  if (!ev.sessionId.empty()) {
    std::shared_ptr<BrowserTab> tab;
    {
      std::lock_guard lock(mu_);
      tab = tab_;
    }
    if (tab && tab->sessionId() == ev.sessionId) tab->onEvent(ev);
    return;
  }
  if (ev.method == "Target.targetCreated") {
    const Json info = ev.params.is_object() && ev.params.contains("targetInfo") ? ev.params["targetInfo"] : Json();
    if (strOf(info, "type") != "page") return;
    const std::string id = strOf(info, "targetId");
    std::lock_guard lock(mu_);
    // known_.insert drops repeated events for the same id, and pages that currentTab is creating
    // are not popups.
    if (known_.insert(id).second && !selfCreating_) popups_.push_back(id);
  } else if (ev.method == "Target.targetDestroyed") {
    const std::string id = strOf(ev.params, "targetId");
    std::lock_guard lock(mu_);
    std::erase(popups_, id);
    // Losing the driven tab makes the next currentTab fail or, for navigation, open a new page.
    if (tab_ && tab_->targetId() == id) tab_.reset();
  }
}

core::Result<std::shared_ptr<BrowserTab>> BrowserProc::attach(const core::Context& ctx, const std::string& targetId) {
  // flatten puts the tab's events on this same connection, tagged with its session id, which
  // onEvent routes.
  auto r = cdp_->call(ctx, "", "Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}});
  if (!r) return std::unexpected(r.error());
  auto tab = std::make_shared<BrowserTab>(cdp_, targetId, strOf(*r, "sessionId"));
  {
    std::lock_guard lock(mu_);
    // tab_ is set before enabling domains so events sent during setup already reach the tab.
    tab_ = tab;
  }
  // Failures of Page or Network enabling fail the attach; failures of the focus and front calls
  // below are ignored.
  for (const char* m : {"Page.enable", "Network.enable"}) {
    if (auto e = tab->call(ctx, m); !e) return std::unexpected(e.error());
  }
  (void)tab->call(ctx, "Emulation.setFocusEmulationEnabled", {{"enabled", true}});
  (void)tab->call(ctx, "Page.bringToFront");
  auto tree = tab->call(ctx, "Page.getFrameTree");
  if (!tree) return std::unexpected(tree.error());
  if (tree->is_object() && tree->contains("frameTree") && (*tree)["frameTree"].is_object() &&
      (*tree)["frameTree"].contains("frame")) {
    // The main frame stays unset if the reply lacks frameTree.frame.
    tab->setMainFrame(strOf((*tree)["frameTree"]["frame"], "id"));
  }
  return tab;
}

core::Result<std::shared_ptr<BrowserTab>> BrowserProc::currentTab(const core::Context& ctx, bool navigation) {
  {
    std::lock_guard lock(mu_);
    if (tab_) return tab_;
  }
  // Only navigation may create a page.
  if (!navigation) return core::fail(browserError(kNoPageText));
  {
    std::lock_guard lock(mu_);
    // selfCreating_ is on during createTarget so the new page's targetCreated event is not queued
    // as a popup; its id is then added to known_.
    selfCreating_ = true;
  }
  auto r = cdp_->call(ctx, "", "Target.createTarget", {{"url", "about:blank"}});
  {
    std::lock_guard lock(mu_);
    selfCreating_ = false;
    if (r) known_.insert(strOf(*r, "targetId"));
  }
  if (!r) return std::unexpected(r.error());
  return attach(ctx, strOf(*r, "targetId"));
}

core::Result<std::shared_ptr<BrowserTab>> BrowserProc::adoptPopup(const core::Context& ctx) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    // Only the newest popup is adopted; all older ones are forgotten.
    if (!popups_.empty()) id = popups_.back();
    popups_.clear();
  }
  // An empty pointer, not an error, when there is no popup.
  if (id.empty()) return std::shared_ptr<BrowserTab>();
  return attach(ctx, id);
}

core::Result<std::shared_ptr<BrowserProc>> launchBrowser(const core::Context& ctx, const BrowserInstall& install) {
  const std::string base = profileBaseDir();
  // Leftover profiles that are no longer in use are swept before a new one is made.
  sweepStaleBrowserProfiles(base, {.now = std::chrono::system_clock::now()}, browserProfileInUse);
  auto dir = createProfileDir(base);
  if (!dir) return std::unexpected(dir.error());
  auto pair = PipeTransport::makePair();
  if (!pair) {
    removeProfileDir(*dir);
    return std::unexpected(pair.error());
  }
  const char* display = std::getenv("DISPLAY");
  std::vector<std::string> argv{install.path};
  // X11 is chosen only when DISPLAY is set and non-empty.
  for (auto& a : browserArguments(*dir, display && *display)) argv.push_back(std::move(a));
  // The parent closes its copy of the child's end whether or not the spawn succeeded.
  auto pid = spawnBrowser(argv, pair->second);
  ::close(pair->second);
  if (!pid) {
    ::close(pair->first);
    removeProfileDir(*dir);
    return std::unexpected(pid.error());
  }
  // Constructed with new because the constructor is private to make_shared.
  std::shared_ptr<BrowserProc> proc(new BrowserProc(*pid, *dir));
  // Without its guard a browser could outlive a killed worker: no guard, no browser.
  auto guard = ProcGuard::start(*pid, *dir);
  // Without a guard the process is killed; our pipe end is closed here because start never takes
  // it.
  if (!guard) {
    ::close(pair->first);
    proc->kill();
    return std::unexpected(guard.error());
  }
  proc->guard_ = std::move(*guard);
  // The startup handshake is bounded by kLaunchTimeout as well as by ctx.
  auto [launchCtx, cancel] = core::withTimeout(ctx, kLaunchTimeout);
  auto started = proc->start(launchCtx, pair->first);
  cancel();
  if (!started) {
    proc->kill();
    return std::unexpected(started.error());
  }
  return proc;
}

}  // namespace pontis::browser
