// LaunchInActiveSession for a root host: the worker (and any question for
// the person) runs in the graphical session in front of the person, as that
// person, with a clean environment for that session. A remote session's
// workers stay pinned to the session they started in; when that session stops
// being the active one (logout, user switch, lock screen) the worker is killed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/task.hpp"
#include "core/wait.hpp"
#include "platform/login_session/graphical_session.hpp"
#include "platform/login_session/user_process.hpp"
#include "platform/login_session/x_authority.hpp"
#include "platform/process.hpp"

namespace pontis::platform {

struct SessionLaunchSettings {
  std::string authorityDir = "/run/pontis-remote";  // where copies of root-only X authorities go
  std::string procRoot = "/proc";
  std::string xSocketDir = "/tmp/.X11-unix";  // where each display's X server listens
  core::Duration watchPeriod = std::chrono::seconds(1);
};

// Where a launch goes now.
struct SessionTarget {
  GraphicalSession session;
  UserAccount user;
  WorkerXAuthority xauth;
  std::vector<std::string> env;  // the session environment, before the caller's own entries
};

// The environment a process in the session starts with: HOME, LOGNAME, USER,
// SHELL, PATH, DISPLAY, XDG_SESSION_TYPE, and XAUTHORITY, XDG_RUNTIME_DIR and
// the session bus when there are such.
std::vector<std::string> sessionEnvironment(const GraphicalSession& s, const UserAccount& user,
                                            const std::string& xauthority);

class SessionPin;

class SessionLauncher {
 public:
  explicit SessionLauncher(std::shared_ptr<SessionDiscovery> discovery, SessionLaunchSettings settings = {});

  // The active session when a worker can serve it, with its person, X
  // authority (a copy is the caller's to remove) and environment.
  core::Result<SessionTarget> target();

  // The yes/no dialog shown on the active session as its person; no when
  // there is no such session, its screen is locked, or nobody answers.
  SessionConsent ask(const core::Context& ctx, const std::string& title, const std::string& message);
  bool askYesNo(const core::Context& ctx, const std::string& title, const std::string& message) {
    return ask(ctx, title, message).yes;
  }

  // The workers of one remote session. Given the session whose person said
  // yes, the pin only launches into that session: what a person allowed is
  // served from their screen, never from whoever's session came to the front
  // in the meantime.
  std::unique_ptr<SessionPin> pin(std::optional<GraphicalSession> allowedBy = std::nullopt);

  SessionDiscovery& discovery() { return *discovery_; }
  const SessionLaunchSettings& settings() const { return settings_; }

 private:
  std::shared_ptr<SessionDiscovery> discovery_;
  SessionLaunchSettings settings_;
};

class SessionPin {
 public:
  explicit SessionPin(SessionLauncher& launcher) : launcher_(launcher) {}
  ~SessionPin();
  SessionPin(const SessionPin&) = delete;
  SessionPin& operator=(const SessionPin&) = delete;

  // The first launch goes to the active session; later ones only to that same
  // session, and fail once it is no longer active.
  core::Result<int> launch(const std::vector<std::string>& argv, const LaunchOptions& opts);
  // Fires when the pinned session stopped being the active one.
  const core::Waitable& lost() const { return *lost_; }

 private:
  void watch(const core::Context& ctx);
  bool sameSession(const core::Result<GraphicalSession>& now) const;

  SessionLauncher& launcher_;
  std::mutex mu_;
  std::optional<GraphicalSession> pinned_;
  std::optional<GraphicalSession> allowedBy_;  // the session whose person said yes, if one was asked
  friend class SessionLauncher;
  int pid_ = 0;
  std::vector<std::string> copies_;
  std::shared_ptr<core::OneShot> lost_ = std::make_shared<core::OneShot>();
  core::Task watcher_;
};

}  // namespace pontis::platform
