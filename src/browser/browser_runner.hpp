// The browser runner of one session: a "browser.run" request becomes an action
// on the session's browser under the command runner's rules (one request at a
// time, the person's consent, sealed text opened with the session's key), and
// the result hides every secret the session has seen.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser_proc.hpp"
#include "browser/browser_records.hpp"
#include "browser/outline.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "exec/exec_runner.hpp"

namespace pontis::browser {

inline constexpr auto kBrowserActionLimit = std::chrono::seconds(30);
// A typed secret has no name in the command runner's store, which then hides
// it as "[secret]" in command output too, the way outlines show it.
inline constexpr const char* kBrowserSecretName = "";

using BrowserLaunch =
    std::function<core::Result<std::shared_ptr<BrowserProc>>(const core::Context&, const BrowserInstall&)>;

class BrowserRunner {
 public:
  // `exec` must outlive the runner. An empty `launch` is launchBrowser.
  BrowserRunner(exec::ExecRunner& exec, BrowserInstall install, core::Logger log, BrowserLaunch launch = {},
                std::chrono::milliseconds actionLimit = kBrowserActionLimit);
  ~BrowserRunner();
  BrowserRunner(const BrowserRunner&) = delete;
  BrowserRunner& operator=(const BrowserRunner&) = delete;

  // run, with the error text passed through the current redactor.
  BrowserResult handle(const core::Context& ctx, const BrowserRun& req);
  BrowserResult run(const core::Context& ctx, const BrowserRun& req);

  // The running browser; none (after dropping it) when it has died.
  std::shared_ptr<BrowserProc> live();
  // Ends the runner: no browser stays, and none is started afterwards.
  void close();

  // Hides this runner's secrets and every secret the command runner opened.
  Redactor redactor() const;
  NodeIdSet secretNodeSet() const;
  const BrowserInstall& install() const { return install_; }

 private:
  struct Outcome {
    Snapshot snap;
    std::string navError;
  };
  core::Result<Outcome> act(const core::Context& ctx, const BrowserRun& req, const std::string& action,
                            const OutlineRef& ref, const std::string& text, bool secret);
  core::Result<std::shared_ptr<BrowserProc>> browserFor(const core::Context& ctx, const std::string& action);
  void addSecret(const std::string& text);

  exec::ExecRunner& exec_;
  BrowserInstall install_;
  core::Logger log_;
  BrowserLaunch launch_;
  std::chrono::milliseconds actionLimit_;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<BrowserProc> proc_;
  std::map<int, OutlineRef> refs_;
  std::vector<std::string> secrets_;
  NodeIdSet secretNodes_;
};

}  // namespace pontis::browser
