/*
 * SessionLauncher::target turns the active session into a servable target (person, X authority,
 * environment); ask shows a dialog through it and pin makes a SessionPin. SessionPin::launch runs
 * under mu_, pins the first session it launches into and starts watch, which polls discovery every
 * watchPeriod. When the active session changes, watch kills the last worker's process group and
 * fires lost_, after which launches fail. An X authority copy made by target is removed on every
 * path that does not pass it to a running worker, and the destructor removes the kept ones.
 */
#include "platform/login_session/session_launcher.hpp"

#include <sys/stat.h>

#include <utility>

#include <fmt/format.h>

#include "platform/dialog.hpp"

namespace pontis::platform {
namespace {

// Identity is id, uid and display only: a change of locked, type or runtimeDir alone is the same
// session.
bool sameSession(const GraphicalSession& a, const GraphicalSession& b) {
  return a.id == b.id && a.uid == b.uid && a.display == b.display;
}

}  // namespace

// PATH is fixed rather than inherited from the root service; optional entries follow only when
// known.
std::vector<std::string> sessionEnvironment(const GraphicalSession& s, const UserAccount& user,
                                            const std::string& xauthority) {
  std::vector<std::string> env = {
      "HOME=" + user.home,
      "LOGNAME=" + user.name,
      "USER=" + user.name,
      "SHELL=" + user.shell,
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "DISPLAY=" + s.display,
      "XDG_SESSION_TYPE=" + s.type,
  };
  if (!xauthority.empty()) env.push_back("XAUTHORITY=" + xauthority);
  if (!s.runtimeDir.empty()) {
    env.push_back("XDG_RUNTIME_DIR=" + s.runtimeDir);
    struct stat st {};
    const std::string bus = s.runtimeDir + "/bus";
    // lstat with S_ISSOCK: a symlink at the bus path is not taken as the bus.
    if (::lstat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus);
  }
  return env;
}

SessionLauncher::SessionLauncher(std::shared_ptr<SessionDiscovery> discovery, SessionLaunchSettings settings)
    : discovery_(std::move(discovery)), settings_(std::move(settings)) {}

core::Result<SessionTarget> SessionLauncher::target() {
  auto session = discovery_->activeSession();
  // Checks run in order (discovery, servability, user, X authority), and the first failure is
  // returned.
  if (!session) return std::unexpected(session.error());
  if (auto ok = checkServable(*session); !ok) return std::unexpected(ok.error());
  auto user = lookupUser(session->uid);
  if (!user) return std::unexpected(user.error());
  auto xauth = workerXAuthority(*session, user->uid, user->gid, discovery_->sessionXAuthority(*session),
                                settings_.authorityDir, XServerLookup{settings_.xSocketDir, settings_.procRoot});
  if (!xauth)
    return core::fail(fmt::format("the X authority of display {}: {}", session->display, xauth.error().message()));
  SessionTarget t{*session, *user, *xauth, {}};
  t.env = sessionEnvironment(t.session, t.user, t.xauth.path);
  return t;
}

SessionConsent SessionLauncher::ask(const core::Context& ctx, const std::string& title, const std::string& message) {
  auto t = target();
  if (!t) return {.refusal = t.error().message()};
  if (discovery_->locked(t->session)) {
    // The copy target made is removed before every return from ask.
    removeXAuthorityCopy(t->xauth.copy);
    return {.refusal = kScreenLocked};
  }
  SessionConsent answer;
  // Only the first command whose program is found runs; when none is found the answer stays no
  // with an empty refusal.
  for (const auto& cmd : dialogCommands("linux", title, message)) {
    // Found on this process's search path: the person's own may differ.
    std::string program = findProgram(cmd[0]);
    if (program.empty()) continue;
    auto argv = cmd;
    argv[0] = program;
    // The dialog gets at most 110 seconds within ctx; exit status 0 is yes, while a timeout, a
    // kill or a failed start gives -1 and so no.
    auto [dctx, cancel] = core::withTimeout(ctx, std::chrono::seconds(110));
    answer.yes = runAsUser(dctx, argv, t->user, t->env) == 0;
    cancel();
    break;
  }
  removeXAuthorityCopy(t->xauth.copy);
  if (answer.yes) answer.session = t->session;
  return answer;
}

std::unique_ptr<SessionPin> SessionLauncher::pin(std::optional<GraphicalSession> allowedBy) {
  auto p = std::make_unique<SessionPin>(*this);
  p->allowedBy_ = std::move(allowedBy);
  return p;
}

SessionPin::~SessionPin() {
  // watch locks mu_ itself, so the watcher is stopped before the lock is taken.
  watcher_.stop();
  std::lock_guard lock(mu_);
  for (const auto& c : copies_) removeXAuthorityCopy(c);
}

bool SessionPin::sameSession(const core::Result<GraphicalSession>& now) const {
  return now && pinned_ && platform::sameSession(*now, *pinned_);
}

core::Result<int> SessionPin::launch(const std::vector<std::string>& argv, const LaunchOptions& opts) {
  std::lock_guard lock(mu_);
  if (lost_->ready()) return core::fail("the graphical session of this remote session is no longer active");
  auto t = launcher_.target();
  if (!t) return std::unexpected(t.error());
  // After the first launch the pinned session rules, before it the consenting one; with neither,
  // any servable session is accepted.
  const std::optional<GraphicalSession>& expected = pinned_ ? pinned_ : allowedBy_;
  if (expected && !platform::sameSession(t->session, *expected)) {
    removeXAuthorityCopy(t->xauth.copy);
    // A mismatch fires lost_ even before any worker has run, so every later launch fails at the
    // check above.
    lost_->fire();
    return core::fail("the graphical session of this remote session is no longer active");
  }
  auto env = mergeEnvironment(t->env, opts.extraEnv);
  if (!env) {
    removeXAuthorityCopy(t->xauth.copy);
    return std::unexpected(env.error());
  }
  auto pid = launchAsUser(argv, t->user, *env);
  if (!pid) {
    removeXAuthorityCopy(t->xauth.copy);
    return pid;
  }
  // The worker before this one has exited (respawns follow an exit): its copy can go.
  for (const auto& c : copies_) removeXAuthorityCopy(c);
  copies_.clear();
  if (!t->xauth.copy.empty()) copies_.push_back(t->xauth.copy);
  pid_ = *pid;
  // Only the first successful launch pins and starts the watcher, which captures this.
  if (!pinned_) {
    pinned_ = t->session;
    watcher_ = core::Task(core::Context::background(), [this](const core::Context& c) { watch(c); });
  }
  return pid;
}

void SessionPin::watch(const core::Context& ctx) {
  while (ctx.sleepFor(launcher_.settings().watchPeriod)) {
    auto now = launcher_.discovery().activeSession();
    std::lock_guard lock(mu_);
    // A discovery error counts as a different session.
    if (sameSession(now)) continue;
    // Nothing of the old session may stay on screen for someone else.
    (void)killProcessGroup(pid_);
    lost_->fire();
    return;
  }
}

}  // namespace pontis::platform
