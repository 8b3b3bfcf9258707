#include "host/console/standing_pin.hpp"

#include "api/api_error.hpp"
#include "core/task.hpp"
#include "core/text.hpp"

namespace pontis::host {
namespace {

class Listener {
 public:
  explicit Listener(const InboundEnv& env) : env_(env) {}

  void run(const core::Context& ctx) {
    for (;;) {
      const core::Timer tick = core::Timer::after(env_.tick);
      const int which = core::waitFirst({&ctx.doneSource(), &env_.ui->supportRefreshRequested(), &tick});
      if (which == 0) return;
      if (which == 1) {
        if (env_.ui->takeSupportRefresh()) manualRefresh(ctx);
      } else {
        onTick(ctx);
      }
    }
  }

 private:
  api::RelayClient client(const std::string& token) const {
    return api::RelayClient(env_.cfg.serverUrl, token,
                            net::HttpClient({.timeout = 10s, .extraCaFile = env_.extraCaFile}));
  }

  void signOut() {
    (void)env_.signInTokens->clear();
    env_.ui->setSupportPin("");
    env_.ui->showSignedOut();
    lastPin_.clear();
  }

  void manualRefresh(const core::Context& ctx) {
    auto token = env_.signInTokens->load();
    if (!token) return;
    if (!env_.lock->tryLock()) {
      env_.log.info("standing PIN refresh skipped — a session is in progress");
      return;
    }
    auto pin = [&] {
      SessionLockHold hold(*env_.lock);
      return client(*token).standingPin(ctx, true);
    }();
    if (!pin) {
      if (api::isAuthError(pin.error())) {
        signOut();
      } else {
        env_.log.info("standing PIN refresh failed", {{"detail", api::codeOf(pin.error())}});
      }
      return;
    }
    env_.ui->setSupportPin(std::string(core::trimSpace(pin->pin)));
    lastPin_ = pin->pin;
  }

  void onTick(const core::Context& ctx) {
    ++ticks_;
    auto token = env_.signInTokens->load();
    if (!token) {
      if (!lastPin_.empty()) {
        env_.ui->setSupportPin("");
        lastPin_.clear();
      }
      return;
    }
    const api::RelayClient c = client(*token);
    if (!env_.lock->tryLock()) return;
    SessionLockHold hold(*env_.lock);
    tickStep(ctx, c);
  }

  void tickStep(const core::Context& ctx, const api::RelayClient& c) {
    if (shouldReassertPin(lastPin_, ticks_)) {
      auto pin = c.standingPin(ctx, false);
      if (!pin) {
        if (api::isAuthError(pin.error())) signOut();
        return;
      }
      if (pin->pin != lastPin_) {
        env_.ui->setSupportPin(std::string(core::trimSpace(pin->pin)));
        lastPin_ = pin->pin;
      }
    }
    if (lastPin_.empty()) return;
    auto mine = c.mine(ctx);
    if (!mine) {
      if (api::isAuthError(mine.error())) signOut();
      return;
    }
    if (mine->state == "pending_consent") {
      handleInboundClaim(ctx, env_, c, mine->id, env_.ui->supportAutoConnect());
      lastPin_.clear();
    }
  }

  const InboundEnv& env_;
  std::string lastPin_;
  int64_t ticks_ = 0;
};

core::Context callContext(core::Duration d) { return core::withTimeout(core::Context::background(), d).first; }

}  // namespace

bool shouldReassertPin(const std::string& lastPin, int64_t tick) { return lastPin.empty() || tick % 15 == 0; }

void runInboundListener(const core::Context& ctx, const InboundEnv& env) { Listener(env).run(ctx); }

void handleInboundClaim(const core::Context& ctx, const InboundEnv& env, const api::RelayClient& client,
                        const std::string& sessionId, bool autoConnect) {
  if (!(autoConnect || env.ui->askConsent(false))) {
    (void)client.consent(callContext(5s), sessionId, false);
    env.ui->show("Declined");
    return;
  }
  auto [consentCtx, stopConsent] = core::withTimeout(ctx, 15s);
  auto granted = client.consent(consentCtx, sessionId, true);
  stopConsent();
  if (!granted) {
    env.log.info("inbound consent failed", {{"detail", api::codeOf(granted.error())}});
    env.ui->show("Couldn't start the session");
    return;
  }
  env.ui->drainSignals();
  env.ui->setPhase(UiPhase::kLive);
  env.ui->show("Live — remote support in progress");
  auto [sessionCtx, endSession] = core::withCancel(ctx);
  core::Task watcher(sessionCtx, [&env, endSession](const core::Context& c) {
    if (core::waitFirst({&env.ui->endRequested(), &c.doneSource()}) == 0) {
      env.log.info("user ended the inbound session locally");
      endSession();
    }
  });
  auto st = runSessionCore(sessionCtx, env.log, granted->mqServer, granted->agentToken, env.cfg, sessionId, client,
                           sessionExecHost(env.cfg.ai.allowCommands, env.ui), env.runtime());
  if (!st) env.log.info("inbound session ended", {{"detail", st.error()}});
  endSession();
  watcher.stop();
  env.ui->show("Session ended");
  (void)client.end(callContext(5s), sessionId);
  env.ui->setPhase(UiPhase::kIdle);
}

}  // namespace pontis::host
