/*
 * Carries out one request of the person under the session lock. Account and device requests go to
 * their own handlers, and a support request is sent either with the stored sign-in token or
 * anonymously. A sent request is then polled every pollEvery through a Flavour, which hides
 * whether the signed-in or the anonymous calls are used. Each poll answer picks, via nextAction,
 * whether to keep waiting, ask for consent, start the session or stop. The wait functions answer
 * false when ctx ended, and the request step turns that into true, "the run is over".
 */
#include "host/console/support_request.hpp"

#include "api/api_error.hpp"
#include "core/task.hpp"
#include "host/connect/live_session.hpp"
#include "host/console/account_requests.hpp"
#include "host/console/final_call.hpp"

namespace pontis::host {
namespace {

const std::string kUnreachable = "Support person is not reachable — check the email or mobile number.";
const std::string kNotSent = "Couldn't send the request";
const std::string kEnded = "Session ended";

// One poll answer in a shape common to both flavours. A failed poll becomes a default Polled,
// whose empty state nextAction maps to kEnd.
struct Polled {
  std::string id;
  std::string state;
  std::string agentToken;
  std::string mqServer;
  bool operatorOnline = false;
};

// What differs between the signed-in and the anonymous wait: how the request is polled, cancelled
// and ended, and which reporter the live session gets. anon also decides which id the session runs
// under.
struct Flavour {
  bool anon = false;
  std::function<core::Result<Polled>(const core::Context&)> poll;
  std::function<void(const core::Context&)> cancel;
  std::function<void(const core::Context&)> end;
  const api::ViewerReporter* reporter = nullptr;
};

// Runs the granted session in this process until it ends or the person ends it.
void runLive(const core::Context& ctx, RequestEnv& env, const Polled& last, const std::string& sessionId,
             const api::ViewerReporter& reporter) {
  // The LiveSession exists only inside the inner block, so it is gone before the outcome is
  // logged. A session that ends without error logs nothing here.
  core::Status st;
  {
    const LiveSession live(ctx, env.ui, endOnRequest(*env.ui, env.log, "user ended the session locally"), false);
    st = runSessionCore(live.context(), env.log, last.mqServer, last.agentToken, env.cfg, sessionId, reporter,
                        sessionExecHost(env.cfg.ai.allowCommands, env.ui), env.runtime());
  }
  if (!st) env.log.info("session ended", {{"detail", st.error()}});
}

bool waitWith(const core::Context& ctx, RequestEnv& env, const Flavour& f, const WaitParams& w) {
  Polled last;
  for (;;) {
    // Every round polls first, so the label and the next action always follow the latest answer.
    auto polled = f.poll(ctx);
    last = polled ? *polled : Polled{};
    env.ui->show(waitLabel(last.state, w.invited, last.operatorOnline, !f.anon));
    // Example: state "opening" keeps waiting. "active" with autoStart starts at once, and without
    // it asks. Anything else, including the empty state of a failed poll, ends the wait.
    switch (nextAction(last.state, w.autoStart)) {
      case NextAction::kEnd: env.ui->show(kEnded); return true;
      case NextAction::kAsk:
        if (!env.ui->askConsent(false)) {
          // Declining still ends the request at the service, through finalCallContext() rather
          // than ctx.
          f.end(finalCallContext());
          env.ui->show("Declined");
          return true;
        }
        [[fallthrough]];
      case NextAction::kStart:
        // The anonymous flavour runs under the id it was given at request time, and the signed-in
        // flavour under the id from the latest poll.
        runLive(ctx, env, last, f.anon ? w.requestId : last.id, *f.reporter);
        env.ui->show(kEnded);
        f.end(finalCallContext());
        return true;
      case NextAction::kWait: {
        // Waits at most pollEvery for the context to end or the person to cancel or end. Index 0
        // (context done) answers false, and 1 or 2 cancels the request. Any other value breaks out
        // of the switch and polls again.
        const int which =
            core::waitFirst({&ctx.doneSource(), &env.ui->cancelRequested(), &env.ui->endRequested()}, env.pollEvery);
        if (which == 0) return false;
        if (which > 0) {
          f.cancel(finalCallContext());
          env.ui->show("Request cancelled");
          return true;
        }
        break;
      }
    }
  }
}

// Every call through this client is bounded by env.callTimeout. An empty token is used for the
// anonymous request itself.
std::unique_ptr<api::AccountCalls> supportClient(const RequestEnv& env, const std::string& token) {
  return serviceOf(env)->bearer(token, env.callTimeout);
}

bool supportRequest(const core::Context& ctx, RequestEnv& env, const PersonRequest& req) {
  env.ui->setPhase(UiPhase::kRequest);
  // A stored sign-in token picks the signed-in path. With none, the request goes out anonymously.
  if (auto token = env.signInTokens->load()) {
    const auto client = supportClient(env, *token);
    auto answer = client->requestSupport(ctx, req.operatorEmail, req.problem, req.operatorPhone);
    if (!answer) {
      if (api::codeOf(answer.error()) == "unknown_operator") {
        env.ui->show(kUnreachable);
      } else {
        // Only a refused token is dropped: a stalled or failing service says
        // nothing about whether the person is still signed in.
        if (api::isAuthError(answer.error())) (void)env.signInTokens->clear();
        env.log.warn("support request failed", {{"err", answer.error()}});
        env.ui->show(kNotSent);
      }
      return false;
    }
    env.log.info("support requested (authed)", {{"operator", req.operatorEmail}, {"invited", answer->invited}});
    // waitAndRun answers false only when the context ended, and this negation turns that into
    // true: the run is over.
    return !waitAndRun(
        ctx, env, *client,
        {.requestId = answer->id, .pin = answer->pin, .invited = answer->invited, .autoStart = req.autoStart});
  }
  auto answer =
      supportClient(env, "")->requestSupportAnon(ctx, req.operatorEmail, req.operatorPhone, req.problem, req.label);
  if (!answer) {
    const std::string code = api::codeOf(answer.error());
    if (code == "rate_limited") {
      env.ui->show("Please wait a moment and try again.");
    } else if (code == "unknown_operator") {
      env.ui->show(kUnreachable);
    } else {
      env.log.warn("support request failed", {{"err", answer.error()}});
      env.ui->show(kNotSent);
    }
    return false;
  }
  // The request's own token carries the calls about it.
  const auto client = supportClient(env, answer->token);
  env.log.info("support requested (anonymous)", {{"operator", req.operatorEmail}, {"invited", answer->invited}});
  return !waitAndRunAnon(ctx, env, *client,
                         {.requestId = answer->id, .invited = answer->invited, .autoStart = req.autoStart});
}

}  // namespace

// Example: nextAction("active", false) is kAsk, nextAction("opening", true) is kWait, and any
// other state, even with autoStart, is kEnd.
NextAction nextAction(std::string_view state, bool autoStart) {
  if (state == "active") return autoStart ? NextAction::kStart : NextAction::kAsk;
  if (state == "opening") return NextAction::kWait;
  return NextAction::kEnd;
}

// The invite message takes precedence over the online check. An anonymous wait never shows the
// offline message because signedIn is false. Other cases fall back to statusLabel with zero
// elapsed seconds.
std::string waitLabel(std::string_view state, bool invited, bool operatorOnline, bool signedIn) {
  if (state == "opening" && invited) return "Invite sent — waiting for them to sign up and accept…";
  if (signedIn && state == "opening" && !operatorOnline) {
    return "Support person is not online yet — we'll send them a message.";
  }
  return statusLabel(state, std::chrono::seconds(0));
}

bool waitAndRun(const core::Context& ctx, RequestEnv& env, const api::AccountCalls& client, const WaitParams& w) {
  // The PIN is shown only while waiting and is cleared once waitWith returns, whatever its
  // outcome.
  if (!w.pin.empty()) env.ui->setPin("Give your supporter this PIN: " + w.pin);
  Flavour f;
  // The lambdas hold client and w by reference, and both outlive waitWith, the only user of f.
  f.poll = [&](const core::Context& c) -> core::Result<Polled> {
    auto m = client.mine(c);
    if (!m) return std::unexpected(m.error());
    return Polled{m->id, m->state, m->agentToken, m->mqServer, m->operatorOnline};
  };
  f.cancel = [&](const core::Context& c) { (void)client.cancel(c, w.requestId); };
  f.end = [&](const core::Context& c) { (void)client.end(c, w.requestId); };
  f.reporter = &client;
  const bool done = waitWith(ctx, env, f, w);
  if (!w.pin.empty()) env.ui->setPin("");
  return done;
}

bool waitAndRunAnon(const core::Context& ctx, RequestEnv& env, const api::AccountCalls& client, const WaitParams& w) {
  // The reporter wraps the request's client and must outlive waitWith, which reaches it through a
  // pointer in f.
  const api::AnonViewerReporter reporter(client);
  Flavour f;
  f.anon = true;
  f.poll = [&](const core::Context& c) -> core::Result<Polled> {
    auto s = client.anonStatus(c, w.requestId);
    if (!s) return std::unexpected(s.error());
    // The anonymous status carries no online flag, so operatorOnline is always false here.
    return Polled{s->id, s->state, s->agentToken, s->mqServer, false};
  };
  f.cancel = [&](const core::Context& c) { (void)client.anonCancel(c, w.requestId); };
  f.end = [&](const core::Context& c) { (void)client.anonEnd(c, w.requestId); };
  f.reporter = &reporter;
  return waitWith(ctx, env, f, w);
}

std::shared_ptr<const api::ServiceClients> serviceOf(const RequestEnv& env) {
  return api::serviceClientsOr(env.api, env.cfg.serverUrl, env.extraCaFile);
}

bool requestStep(const core::Context& ctx, RequestEnv& env, const PersonRequest& req) {
  // A lock that cannot be taken ends the run. Otherwise SessionLockHold is kept for the rest of
  // the step, so every path below runs under it.
  if (!env.lock->lock(ctx)) return true;
  SessionLockHold hold(*env.lock);
  // Account and device requests are checked in this order, and the first flag set wins. Each one
  // ends the step without ending the run.
  if (req.signOut) return signOut(env), false;
  if (req.refreshAccount) return refreshAccount(ctx, env), false;
  if (req.signIn) return signInRequest(ctx, env), false;
  if (req.registerDevice) return registerThisComputer(ctx, env), false;
  if (req.unregisterDevice) return unregisterThisComputer(ctx, env), false;
  // A support request needs at least one of email or phone, and either alone is enough.
  if (req.operatorEmail.empty() && req.operatorPhone.empty()) {
    env.ui->show("Enter the supporter's email or mobile number.");
    return false;
  }
  return supportRequest(ctx, env, req);
}

}  // namespace pontis::host
