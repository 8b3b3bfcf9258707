// One launched browser: its process, its throw-away profile, the DevTools
// client over the debugging pipe, and the page targets (the driven tab and
// the popups the page opened).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "browser/browser_tab.hpp"
#include "browser/cdp_client.hpp"
#include "browser/discovery.hpp"
#include "browser/proc_guard.hpp"
#include "core/context.hpp"

namespace pontis::browser {

inline constexpr auto kLaunchTimeout = std::chrono::seconds(20);
inline constexpr auto kCloseRequestTimeout = std::chrono::seconds(2);
inline constexpr auto kExitWait = std::chrono::seconds(3);
inline constexpr int kProfileRemoveAttempts = 10;
inline constexpr auto kProfileRemovePause = std::chrono::milliseconds(150);

// The browser's arguments after the executable, in order.
std::vector<std::string> browserArguments(const std::string& profileDir, bool x11Display);

class BrowserProc : public std::enable_shared_from_this<BrowserProc> {
 public:
  ~BrowserProc();
  BrowserProc(const BrowserProc&) = delete;
  BrowserProc& operator=(const BrowserProc&) = delete;

  bool alive() const;
  // Closes the browser (politely, then by force), the client, and removes the profile. Runs once.
  void kill();

  void onEvent(const CdpEvent& ev);
  core::Result<std::shared_ptr<BrowserTab>> attach(const core::Context& ctx, const std::string& targetId);
  core::Result<std::shared_ptr<BrowserTab>> currentTab(const core::Context& ctx, bool navigation);
  // The newest popup since the last adoption (older ones are forgotten), attached; null when none.
  core::Result<std::shared_ptr<BrowserTab>> adoptPopup(const core::Context& ctx);

  pid_t pid() const { return pid_; }
  const std::string& profileDir() const { return dir_; }
  const std::shared_ptr<CdpClient>& cdp() const { return cdp_; }
  const core::Waitable& exited() const { return exited_; }

 private:
  friend core::Result<std::shared_ptr<BrowserProc>> launchBrowser(const core::Context&, const BrowserInstall&);
  BrowserProc(pid_t pid, std::string dir);
  core::Status start(const core::Context& ctx, int pipeFd);
  void release() {}

  pid_t pid_;
  std::string dir_;
  std::shared_ptr<CdpClient> cdp_;
  std::function<void()> unsubscribe_;
  core::OneShot exited_;
  std::thread waiter_;
  std::once_flag killOnce_;
  ProcGuard guard_;

  mutable std::mutex mu_;
  std::shared_ptr<BrowserTab> tab_;
  std::set<std::string> known_;
  std::vector<std::string> popups_;
  bool selfCreating_ = false;
};

// Starts the browser with a fresh profile and connects to it over its
// debugging pipe; the process is killed and the profile removed on any failure.
core::Result<std::shared_ptr<BrowserProc>> launchBrowser(const core::Context& ctx, const BrowserInstall& install);

}  // namespace pontis::browser
