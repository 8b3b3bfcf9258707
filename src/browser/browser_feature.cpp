/*
 * Runs browser actions as a session feature on top of the command runner feature. registerEvents
 * looks up that feature's ExecRunner. Without one it logs a warning and creates no runner, no
 * handler and no capability. Each "browser.run" event is decoded, counted and handed to a spawned
 * task. That task runs the action, logs the request and the result, emits "browser.result", and
 * re-announces capabilities if the action changed the runner's consent state. stop, also called by
 * the destructor, closes the browser.
 */
#include "browser/browser_feature.hpp"

#include <utility>

#include "browser/browser_rules.hpp"
#include "core/json.hpp"
#include "exec/exec_feature.hpp"

namespace pontis::browser {
namespace {

class BrowserFeature : public feature::SessionFeature {
 public:
  BrowserFeature(std::shared_ptr<feature::SessionFeature> exec, BrowserInstall install, BrowserLaunch launch)
      : exec_(std::move(exec)), install_(std::move(install)), launch_(std::move(launch)) {}
  ~BrowserFeature() override { stop(); }

  std::string_view name() const override { return "browser"; }

  void registerEvents(feature::FeatureHost& host) override {
    // exec_ may be null; then no runner is found.
    execRunner_ = exec_ ? exec::execFeatureRunner(*exec_) : nullptr;
    if (execRunner_ == nullptr) {
      host.log().warn("remote browser: no command runner; browser actions are unavailable",
                      {{"session", host.sessionId()}});
      return;
    }
    runner_ = std::make_unique<BrowserRunner>(*execRunner_, install_, host.log(), launch_);
    (void)host.on("browser.run", [this, &host](std::string_view raw) { onRun(host, raw); });
  }

  void addCapabilities(feature::Capabilities& caps) const override {
    if (runner_) caps.set("browser", core::json::ObjectWriter().str("name", install_.name).text());
  }

  // The session's tasks have ended by now; the browser goes with the session.
  void stop() override {
    if (runner_) runner_->close();
  }

 private:
  void onRun(feature::FeatureHost& host, std::string_view raw) {
    auto req = decodeBrowserRun(raw);
    // A request that fails to decode is dropped without any reply.
    if (!req) return;
    host.touchViewer();
    host.count(feature::SummaryCounter::kBrowserActions);
    // The request is moved into the task, but this and host are captured by reference, so both
    // must outlive every spawned task.
    host.spawn([this, &host, req = std::move(*req)](const core::Context& ctx) { serve(host, ctx, req); });
  }

  void serve(feature::FeatureHost& host, const core::Context& ctx, const BrowserRun& req) {
    const std::string& sid = host.sessionId();
    const auto in = browserLogRequest(req);
    // The URL goes through the runner's redactor before it is logged.
    host.log().info("remote browser requested", {{"session", sid},
                                                 {"id", in.id},
                                                 {"action", in.action},
                                                 {"url", runner_->redactor()(in.url)},
                                                 {"ref", in.ref},
                                                 {"key", in.key},
                                                 {"sealed", in.sealed}});
    // The consent state is taken before the action so it can be compared afterwards.
    const std::string before = execRunner_->consentState();
    BrowserResult res = runner_->handle(ctx, req);
    // The result always carries the host's session id, whatever the request said.
    res.sessionId = sid;
    const auto out = browserLogResult(res);
    host.log().info("remote browser finished", {{"session", sid},
                                                {"id", out.id},
                                                {"ok", out.ok},
                                                {"denied", out.denied},
                                                {"truncated", out.truncated},
                                                {"outline_chars", out.outlineChars},
                                                {"error", out.error}});
    // A failed emit is only logged; the action is not retried.
    if (auto st = host.emitJson("browser.result", encodeBrowserResult(res)); !st) {
      host.log().warn("remote browser result emit failed", {{"session", sid}, {"id", req.id}, {"err", st.error()}});
    }
    if (execRunner_->consentState() != before) host.announceCapabilities();
  }

  std::shared_ptr<feature::SessionFeature> exec_;
  BrowserInstall install_;
  BrowserLaunch launch_;
  exec::ExecRunner* execRunner_ = nullptr;
  std::unique_ptr<BrowserRunner> runner_;
};

}  // namespace

std::shared_ptr<feature::SessionFeature> browserFeature(std::shared_ptr<feature::SessionFeature> exec,
                                                        BrowserInstall install, BrowserLaunch launch) {
  return std::make_shared<BrowserFeature>(std::move(exec), std::move(install), std::move(launch));
}

}  // namespace pontis::browser
