#include "exec/exec_feature.hpp"

#include <string>
#include <utility>

#include "core/json.hpp"
#include "exec/log_form.hpp"

namespace pontis::exec {
namespace {

constexpr const char* kSecretInputName = "input";

// The browser's name from the member another feature added, if any.
std::optional<std::string> browserName(const feature::Capabilities& caps) {
  auto raw = caps.get("browser");
  if (!raw) return std::nullopt;
  auto v = core::json::parse(*raw);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("name");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool isCapsMember(std::string_view name) {
  for (std::string_view m : {"session_id", "supported", "consent", "os", "shells", "key", "user", "browser"}) {
    if (m == name) return true;
  }
  return false;
}

class ExecFeature : public feature::SessionFeature {
 public:
  ExecFeature(ExecHost host, RunnerOptions opts) : host_(std::move(host)), opts_(std::move(opts)) {
    auto [ctx, cancel] = core::withCancel(core::Context::background());
    askCtx_ = ctx;
    cancelAsk_ = cancel;
  }
  ~ExecFeature() override { cancelAsk_(); }

  std::string_view name() const override { return "exec"; }
  bool ownsAnnouncement() const override { return true; }

  void registerEvents(feature::FeatureHost& host) override {
    runner_ = newExecRunner(runnerHost(), host.sessionId(), opts_);
    if (runner_->sealKey() == nullptr) {
      host.log().warn("remote exec: no sealing key; secrets are unavailable this session",
                      {{"session", host.sessionId()}});
    }
    runner_->setOnLateDecision([&host] { host.announceCapabilities(); });
    (void)host.on("exec.run", [this, &host](std::string_view raw) { onRun(host, raw); });
    (void)host.on("input.secret", [this, &host](std::string_view raw) { onSecret(host, raw); });
  }

  void announce(feature::FeatureHost& host, const feature::Capabilities& caps) override {
    if (!runner_) return;
    std::string json = encodeExecCaps(runner_->caps(browserName(caps)));
    // What other features add follows the runner's own members.
    core::json::ObjectWriter extra;
    bool any = false;
    for (const auto& [member, value] : caps.members()) {
      if (isCapsMember(member)) continue;
      extra.raw(member, value);
      any = true;
    }
    if (any) {
      const std::string more = std::move(extra).finish();
      json.pop_back();
      json += "," + more.substr(1);
    }
    (void)host.emitJson("exec.caps", json);
  }

  ExecRunner* runner() const { return runner_.get(); }

  void stop() override {
    cancelAsk_();
    if (runner_) runner_->setOnLateDecision(nullptr);
  }

 private:
  RunnerHost runnerHost() const {
    RunnerHost r;
    r.granted = host_.granted;
    if (host_.askSession) r.askSession = [ask = host_.askSession, ctx = askCtx_] { return ask(ctx); };
    r.onCommand = host_.onCommand;
    r.onAction = host_.onAction;
    return r;
  }

  void onRun(feature::FeatureHost& host, std::string_view raw) {
    auto req = decodeExecRun(raw);
    if (!req) return;
    host.touchViewer();
    host.count(feature::SummaryCounter::kCommands);
    host.spawn([this, &host, req = std::move(*req)](const core::Context& ctx) { serve(host, ctx, req); });
  }

  void serve(feature::FeatureHost& host, const core::Context& ctx, const ExecRun& req) {
    const std::string& sid = host.sessionId();
    host.log().info("remote exec requested", {{"session", sid},
                                              {"id", req.id},
                                              {"shell", req.shell},
                                              {"command", execLogCommand(runner_->redact(req.command))},
                                              {"secrets", req.envSealed.has_value()}});
    const std::string before = runner_->consentState();
    ExecResult res = runner_->handle(ctx, req);
    res.sessionId = sid;
    host.log().info("remote exec finished", {{"session", sid},
                                             {"id", req.id},
                                             {"exit_code", res.exitCode},
                                             {"duration_ms", res.durationMs},
                                             {"truncated", res.truncated},
                                             {"denied", res.denied},
                                             {"blocked", res.blocked},
                                             {"error", res.error}});
    if (auto st = host.emitJson("exec.result", encodeExecResult(res)); !st) {
      host.log().warn("remote exec result emit failed", {{"session", sid}, {"id", req.id}, {"err", st.error()}});
    }
    if (runner_->consentState() != before) host.announceCapabilities();
  }

  void onSecret(feature::FeatureHost& host, std::string_view raw) {
    auto in = decodeInputSecret(raw);
    if (!in || !in->sealed) return;
    host.touchViewer();
    host.count(feature::SummaryCounter::kSealedSecretInputs);
    auto text = runner_->openSecretText(*in->sealed, kSecretInputName);
    if (!text) {
      host.log().warn("secret input rejected", {{"session", host.sessionId()}, {"reason", text.error()}});
      return;
    }
    host.spawn([&host, text = std::move(*text)](const core::Context& ctx) { (void)host.typeSecret(ctx, text); });
  }

  ExecHost host_;
  RunnerOptions opts_;
  core::Context askCtx_ = core::Context::background();
  core::CancelFn cancelAsk_;
  std::unique_ptr<ExecRunner> runner_;
};

}  // namespace

ExecRunner* execFeatureRunner(const feature::SessionFeature& f) {
  const auto* exec = dynamic_cast<const ExecFeature*>(&f);
  return exec != nullptr ? exec->runner() : nullptr;
}

std::shared_ptr<feature::SessionFeature> execFeature(ExecHost host, RunnerOptions opts) {
  return std::make_shared<ExecFeature>(std::move(host), std::move(opts));
}

}  // namespace pontis::exec
