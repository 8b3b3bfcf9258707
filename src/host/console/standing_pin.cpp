/*
 * Keeps the standing support PIN current and answers claims made with it. runInboundListener runs
 * a Listener loop that wakes on the end of the context, on a UI refresh request, or on each env
 * tick. On a tick, if a sign-in token is stored and the session lock is free, it fetches the PIN
 * again when none is known or on every fifteenth tick, and while a PIN is known it asks whether a
 * session is pending consent. handleInboundClaim asks for consent or auto-consents, runs the live
 * session and reports its end. An auth error on any call clears the stored token and the shown
 * PIN.
 */
#include "host/console/standing_pin.hpp"

#include "api/api_error.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "host/connect/live_session.hpp"
#include "host/console/final_call.hpp"

namespace pontis::host {
namespace {

class Listener {
 public:
  explicit Listener(const InboundEnv& env)
      : env_(env), service_(api::serviceClientsOr(env.api, env.cfg.serverUrl, env.extraCaFile)) {}

  void run(const core::Context& ctx) {
    for (;;) {
      const core::Timer tick = core::Timer::after(env_.tick);
      const int which = core::waitFirst({&ctx.doneSource(), &env_.ui->supportRefreshRequested(), &tick});
      if (which == 0) return;
      if (which == 1) {
        // The refresh signal can be ready when nothing is left to take; only a refresh actually
        // taken is carried out.
        if (env_.ui->takeSupportRefresh()) manualRefresh(ctx);
      } else {
        onTick(ctx);
      }
    }
  }

 private:
  // Every call builds a fresh bearer client for the current token, with a 10s limit.
  std::unique_ptr<api::AccountCalls> client(const std::string& token) const { return service_->bearer(token, 10s); }

  void signOut() {
    (void)env_.signInTokens->clear();
    env_.ui->setSupportPin("");
    env_.ui->showSignedOut();
    lastPin_.clear();
  }

  void manualRefresh(const core::Context& ctx) {
    auto token = env_.signInTokens->load();
    if (!token) return;
    // A manual refresh is skipped, not queued, while a session holds the lock.
    if (!env_.lock->tryLock()) {
      env_.log.info("standing PIN refresh skipped — a session is in progress");
      return;
    }
    // The lambda's scope releases the lock as soon as the PIN call returns, before the UI and
    // lastPin_ are updated.
    auto pin = [&] {
      SessionLockHold hold(*env_.lock);
      return client(*token)->standingPin(ctx, true);
    }();
    if (!pin) {
      if (api::isAuthError(pin.error())) {
        signOut();
      } else {
        env_.log.info("standing PIN refresh failed", {{"detail", api::codeOf(pin.error())}});
      }
      return;
    }
    // The shown PIN is trimmed, but lastPin_ keeps the raw value, which tickStep compares against.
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
    const auto c = client(*token);
    // A busy lock skips this tick silently, but ticks_ has already counted it.
    if (!env_.lock->tryLock()) return;
    SessionLockHold hold(*env_.lock);
    tickStep(ctx, *c);
  }

  void tickStep(const core::Context& ctx, const api::AccountCalls& c) {
    // With a known PIN, the fetch happens only when ticks_ % 15 == 0 (ticks 15, 30, …); with none,
    // it happens on every tick, including the first.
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
    // Without a known PIN no claim is looked for, so the session lookup is skipped.
    if (lastPin_.empty()) return;
    auto mine = c.mine(ctx);
    if (!mine) {
      if (api::isAuthError(mine.error())) signOut();
      return;
    }
    if (mine->state == "pending_consent") {
      handleInboundClaim(ctx, env_, c, mine->id, env_.ui->supportAutoConnect());
      // Clearing lastPin_ after a claim makes the next tick fetch the PIN again.
      lastPin_.clear();
    }
  }

  const InboundEnv& env_;
  std::shared_ptr<const api::ServiceClients> service_;
  std::string lastPin_;
  int64_t ticks_ = 0;
};

}  // namespace

bool shouldReassertPin(const std::string& lastPin, int64_t tick) { return lastPin.empty() || tick % 15 == 0; }

void runInboundListener(const core::Context& ctx, const InboundEnv& env) { Listener(env).run(ctx); }

void handleInboundClaim(const core::Context& ctx, const InboundEnv& env, const api::AccountCalls& client,
                        const std::string& sessionId, bool autoConnect) {
  // A decline, whether auto-connect is off and the answer is no, is reported under
  // finalCallContext's own 5-second deadline, so it is sent even after ctx has ended.
  if (!(autoConnect || env.ui->askConsent(false))) {
    (void)client.consent(finalCallContext(), sessionId, false);
    env.ui->show("Declined");
    return;
  }
  // Granting consent gets at most 15 seconds within ctx, and the timer is released right after the
  // call.
  auto [consentCtx, stopConsent] = core::withTimeout(ctx, 15s);
  auto granted = client.consent(consentCtx, sessionId, true);
  stopConsent();
  if (!granted) {
    env.log.info("inbound consent failed", {{"detail", api::codeOf(granted.error())}});
    env.ui->show("Couldn't start the session");
    return;
  }
  {
    // The session's scope closes before "Session ended" is shown, so LiveSession is destroyed
    // first.
    const LiveSession live(ctx, env.ui, endOnRequest(*env.ui, env.log, "user ended the inbound session locally"), true);
    auto st = runSessionCore(live.context(), env.log, granted->mqServer, granted->agentToken, env.cfg, sessionId,
                             client, sessionExecHost(env.cfg.ai.allowCommands, env.ui), env.runtime());
    if (!st) env.log.info("inbound session ended", {{"detail", st.error()}});
  }
  env.ui->show("Session ended");
  (void)client.end(finalCallContext(), sessionId);
  env.ui->setPhase(UiPhase::kIdle);
}

}  // namespace pontis::host
