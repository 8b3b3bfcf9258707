/*
 * Handles one connect request from the message queue. It decodes the envelope and payload and
 * drops anything that is not a "connect" for this machine. It then decides consent from the
 * unattended password, an operator signature and the trust rules, asking the person when needed.
 * After the service accepts, it joins the queue, takes an agent ticket and marks the session live
 * in the state file and the UI. The session runs either as a supervised worker process (service
 * mode) or in-process through worker::run, while a watcher task ends it on a local or tray end
 * request; a Cleanup object undoes the live state on each return after that.
 */
#include "host/connect_handler.hpp"

#include <mutex>

#include "api/device_calls.hpp"
#include "cmdsign/connect_owner.hpp"
#include "core/files.hpp"
#include "core/task.hpp"
#include "device/pw_guard.hpp"
#include "device/unattended_password.hpp"
#include "host/connect_consent.hpp"
#include "host/connect_request.hpp"
#include "host/mq_join.hpp"
#include "host/rejoining_tickets.hpp"
#include "host/worker_argv.hpp"
#include "host/worker_launch.hpp"
#include "mq/protocol_records.hpp"
#include "state/state_files.hpp"

namespace pontis::host {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLiveLabel = "Live — remote support in progress";

// A function-local static, created on first use: every request handled in this process passes the
// same guard to the password check.
device::PwGuard& processPwGuard() {
  static device::PwGuard guard;
  return guard;
}

// The connect session that is live now. A superseded session's clean-up runs
// after its successor started: it may mark "inactive" only its own session.
class LiveSession {
 public:
  // Replaces whatever id was recorded, so a new session takes over without waiting for the
  // previous one to end.
  void begin(const std::string& id) {
    std::lock_guard lock(mu_);
    id_ = id;
  }
  // Clears only on a matching id. Example: session A begins, then B begins, then A's cleanup calls
  // end("A"); it returns false and B stays recorded, so A does not write the inactive state over
  // B's.
  bool end(const std::string& id) {
    std::lock_guard lock(mu_);
    if (id_ != id) return false;
    id_.clear();
    return true;
  }

 private:
  std::mutex mu_;
  std::string id_;
};

// One process-wide instance, so the cleanups of overlapping requests all compare against the same
// record.
LiveSession& liveSession() {
  static LiveSession s;
  return s;
}


// An empty sessionStatePath selects the default location; write failures are ignored.
void writeState(const ConnectEnv& env, bool active, const std::string& label, const std::string& id) {
  if (env.sessionStatePath.empty()) {
    (void)state::writeSessionState(active, label, id);
  } else {
    (void)state::writeSessionStateAt(env.sessionStatePath, active, label, id);
  }
}

// Same empty-path rule as writeState; callers treat an empty optional as no pending end request.
std::optional<std::string> readEnd(const ConnectEnv& env) {
  return env.endRequestPath.empty() ? state::readEndRequest() : state::readEndRequestAt(env.endRequestPath);
}

// For a custom path the file is simply unlinked and the result is not checked.
void clearEnd(const ConnectEnv& env) {
  if (env.endRequestPath.empty()) {
    (void)state::clearEndRequest();
  } else {
    ::unlink(env.endRequestPath.c_str());
  }
}

// Ends the session when the person or the tray asks.
void endWatcher(const core::Context& ctx, const ConnectEnv& env, const std::string& sessionId,
                const core::CancelFn& endSession) {
  while (!ctx.done()) {
    if (env.ui != nullptr && env.ui->endRequested().ready()) {
      env.log.info("user ended the remote-desktop session locally");
      endSession();
      return;
    }
    // Only an end request naming this session counts; one naming another session is left on disk
    // for that session's watcher.
    if (auto id = readEnd(env); id && *id == sessionId) {
      clearEnd(env);
      env.log.info("tray requested end of the remote-desktop session");
      endSession();
      return;
    }
    std::vector<const core::Waitable*> sources{&ctx.doneSource()};
    if (env.ui != nullptr) sources.push_back(&env.ui->endRequested());
    // Returns when ctx ends, when the UI signals an end, or after env.endPoll. The file is only
    // polled, so endPoll bounds how late a tray request is noticed.
    core::waitFirst(sources, env.endPoll);
  }
}

// A UI that also implements ConnectConsenter gets the requester's name and can report which
// graphical session answered. A plain StatusUi gets the generic askConsent(false), and a null UI
// means no.
ConsentAnswer askConnect(const core::Context& ctx, StatusUi* ui, const std::string& name) {
  if (auto* c = dynamic_cast<ConnectConsenter*>(ui)) return c->connectConsent(ctx, name);
  return {.yes = ui != nullptr && ui->askConsent(false)};
}

// Only a ConnectConsenter can grant an ownership claim; any other UI, or none, declines.
bool askClaim(const core::Context& ctx, StatusUi* ui, const std::string& name) {
  if (auto* c = dynamic_cast<ConnectConsenter*>(ui)) return c->askOwnershipClaim(ctx, name);
  return false;
}

}  // namespace

void handleConnectRequest(const core::Context& ctx, const ConnectEnv& env, std::string_view raw) {
  const core::Logger& log = env.log;
  auto envelope = mq::decode<mq::ConsumedMessage>(raw);
  // Undecodable input is logged and dropped without telling the service.
  if (!envelope) {
    log.warn("remote-desktop connect-request: unmarshal envelope", {{"err", envelope.error()}});
    return;
  }
  auto decoded = decodeConnectRequest(envelope->message);
  if (!decoded) {
    log.warn("remote-desktop connect-request: unmarshal payload", {{"err", decoded.error()}});
    return;
  }
  const ConnectRequest& req = *decoded;
  // A request addressed to another machine is ignored, not rejected.
  const bool targetMatch = req.targetId == env.record.machineUuid;
  if (req.type != "connect" || !targetMatch) {
    log.info("remote-desktop connect-request ignored",
             {{"type", req.type}, {"target_match", targetMatch}, {"owner", req.owner}});
    return;
  }
  // The session id becomes a path segment and a file name's content: refuse
  // what the tray could never name.
  if (!state::validEndRequestId(req.sessionId)) {
    log.warn("remote-desktop connect-request: invalid session id");
    return;
  }
  log.info("remote-desktop connect-request accepted for handling", {{"session", req.sessionId}, {"owner", req.owner}});
  // One client with a 20 s timeout serves the reject, accept and viewer-reporter calls below.
  const net::HttpClient hc({.timeout = 20s, .extraCaFile = env.extraCaFile});
  // The reject call gets a default Context rather than ctx, so it is not bound to this request's
  // cancellation.
  auto reject = [&] {
    (void)api::deviceReject(core::Context(), hc, env.apiBase, env.deviceToken, env.record.machineUuid, req.sessionId);
  };

  // A missing hash is passed as has-value false with an empty string, so the check can tell "no
  // password set" from a wrong password.
  const auto hash = device::loadPasswordHash(device::passwordHashPath());
  const bool passwordAccepted =
      device::checkUnattendedPassword(processPwGuard(), hash.has_value(), hash.value_or(""), req.password, log);

  // The signature is verified only for owner requests; any other request counts as unsigned.
  const bool signedByOperator = req.owner && cmdsign::verifyConnectOwner(
                                                 env.cfg.security, {.targetId = req.targetId,
                                                                    .owner = req.owner,
                                                                    .alg = req.alg,
                                                                    .keyId = req.keyId,
                                                                    .nonce = req.nonce,
                                                                    .issuedAt = req.issuedAt,
                                                                    .sig = req.sig});
  const ConnectTrust trust = connectTrust(env.cfg.security, signedByOperator, env.record);
  // These two checks only warn; the decision itself is made by decideConsent below.
  if (req.owner && !trust.ownerAllowed) {
    log.warn("remote-desktop owner connect is not operator-signed — prompting instead of auto-accepting",
             {{"session", req.sessionId}});
  }
  if (req.owner && req.aiExec && !trust.signedByOperator) {
    log.warn("remote-desktop: ai_exec on a connect without a valid operator signature — not honoured as standing consent",
             {{"session", req.sessionId}});
  }
  const std::string name = requesterName(req.operatorName, req.from);

  // attended is true only when a person said yes. It selects the secure launch when false and
  // feeds execArgFor.
  bool attended = false, claim = false;
  ConsentAnswer consent;
  // When no question is needed, consent keeps its default value, and that value is what the
  // session launcher pins below.
  if (decideConsent(req, trust, passwordAccepted) == Consent::kAsk) {
    consent = askConnect(ctx, env.ui, name);
    if (!consent.yes) {
      // A no that carries a refusal reason came without a question being shown; either way the
      // service is told.
      if (!consent.refusal.empty()) {
        log.warn("remote-desktop connect refused without asking",
                 {{"session", req.sessionId}, {"reason", consent.refusal}});
      }
      reject();
      return;
    }
    attended = true;
    // The ownership question can only follow a yes the person gave, never a password or signed
    // auto-accept.
    if (claimPromptAllowed(req, &env.record)) {
      claim = askClaim(ctx, env.ui, name);
      log.info("remote-desktop ownership request answered",
               {{"session", req.sessionId}, {"requester", name}, {"granted", claim}});
    }
  }

  // claim goes out with the accept; it stays false when no claim was asked.
  auto accepted = api::deviceAcceptClaim(ctx, hc, env.apiBase, env.deviceToken, env.record.machineUuid,
                                         req.sessionId, claim);
  if (!accepted) {
    log.warn("remote-desktop accept failed", {{"err", accepted.error()}});
    return;
  }
  // From here on the service holds an accepted session: every failure tells it.
  auto joined = joinQueue(ctx, env.record.mqServer, accepted->agentToken, log);
  if (!joined) {
    const auto& f = joined.error();
    // Every join failure ends in reject; cancellation alone logs nothing.
    switch (f.step) {
      case JoinStep::kCancelled:
        break;
      case JoinStep::kConnect:
        log.warn("remote-desktop mq connect failed", {{"err", f.error}});
        break;
      case JoinStep::kAuthEmit:
        log.warn("remote-desktop mq auth emit failed", {{"err", f.error}});
        break;
      case JoinStep::kAuthTimeout:
        log.warn("remote-desktop mq auth timeout");
        break;
      case JoinStep::kAuthWait:
        log.warn("remote-desktop mq auth wait failed", {{"err", f.error}});
        break;
      case JoinStep::kAuthRejected:
        log.warn("remote-desktop mq auth rejected", {{"message", f.error.message()}});
        break;
    }
    reject();
    return;
  }
  // Held by a shared pointer so the newTicket callback below keeps its own reference for respawns.
  auto tickets = std::make_shared<RejoiningTickets>(ctx, std::move(*joined), env.record.mqServer,
                                                    accepted->agentToken, env.record.machineUuid, log);
  const api::DeviceViewerReporter reporter(hc, env.apiBase, env.deviceToken, env.record.machineUuid);
  auto agentTicket = acquireTickets(ctx, *tickets, reporter, req.sessionId);
  if (!agentTicket) {
    log.warn("remote-desktop ticket acquire failed", {{"err", agentTicket.error()}});
    reject();
    return;
  }

  // A copy of the configured media: a request can switch audio on but never switch configured
  // audio off.
  config::RemoteConfig media = env.cfg.remote;
  if (req.audio) media.audio = true;
  log.info("remote-desktop session starting", {{"owner", req.owner},
                                               {"audio", media.audio},
                                               {"service", env.service},
                                               {"attended", attended},
                                               {"secure", !attended}});
  if (env.ui != nullptr) {
    env.ui->setPhase(UiPhase::kLive);
    env.ui->show(kLiveLabel);
  }
  // A leftover end request for this same id is removed, so the watcher does not end the session at
  // once.
  if (auto id = readEnd(env); id && *id == req.sessionId) clearEnd(env);

  // The live id is recorded before the state file is written, and Cleanup is built right after, so
  // each later return reaches the matching end.
  liveSession().begin(req.sessionId);
  writeState(env, true, kLiveLabel, req.sessionId);
  // sessionCtx is a child of ctx; endSession cancels only this session.
  auto [sessionCtx, endSession] = core::withCancel(ctx);
  // Runs on every return from here. It cancels the session first, then writes the inactive state
  // and sets the UI to idle only if this session is still the live one. It refers to env and
  // req.sessionId, which outlive it in this function.
  struct Cleanup {
    const ConnectEnv& env;
    const std::string& id;
    core::CancelFn cancel;
    ~Cleanup() {
      cancel();
      if (liveSession().end(id)) {
        writeState(env, false, "", "");
        if (env.ui != nullptr) env.ui->setPhase(UiPhase::kIdle);
      }
    }
  } cleanup{env, req.sessionId, endSession};
  // Old cancel and end clicks are taken before the watcher starts, so a click from before this
  // session cannot end it.
  if (env.ui != nullptr) env.ui->drainSignals();
  core::Task watcher(sessionCtx, [&env, id = req.sessionId, endSession](const core::Context& c) {
    endWatcher(c, env, id, endSession);
  });

  const bool standing = ownerAiExec(req, trust);
  if (env.service) {
    // An env.executable override takes precedence over the running binary's path.
    const std::string exe = env.executable.empty() ? core::executablePath() : env.executable;
    if (exe.empty()) {
      log.warn("remote-desktop: cannot locate executable", {{"err", "the running executable's path is unknown"}});
      reject();
      return;
    }
    WorkerParams params;
    params.sessionId = req.sessionId;
    params.fps = env.cfg.fps;
    params.quality = env.cfg.quality;
    params.audio = media.audio;
    params.video = media.video;
    if (!media.iceServers.empty()) params.iceServers = media.iceServers;
    // The exec argument goes after workerArgv's arguments and again into extraArgs below, so
    // respawned workers get it too.
    const std::string execArg = execArgFor(attended, standing, env.cfg.ai.allowCommands);
    auto argv = workerArgv(exe, env.record.mqServer, *agentTicket, "", media.webRtc, params);
    argv.push_back(execArg);
    SupervisorEnv sup = env.supervisor;
    std::unique_ptr<platform::SessionPin> pin;
    core::Task switchWatch;
    // Without a session launcher, sup keeps env.supervisor's own session and kill functions.
    if (env.sessionLauncher) {
      // Bound to the session that said yes, if one was asked; a switch since then refuses the launch.
      pin = env.sessionLauncher->pin(consent.session);
      sup.session = [p = pin.get()](const auto& a, const auto& o) { return p->launch(a, o); };
      // The worker leads its own process group: its dialogs and browser end with it.
      sup.kill = [](int pid) { (void)platform::killProcessGroup(pid); };
      // Declared after pin, so this task is destroyed before pin at scope exit.
      switchWatch = core::Task(sessionCtx, [&pin, &log, endSession, id = req.sessionId](const core::Context& c) {
        // Index 0 is pin->lost(); any other result means the session ended on its own, and nothing
        // is logged.
        if (core::waitFirst({&pin->lost(), &c.doneSource()}) != 0) return;
        log.info("remote-desktop: the graphical session changed; ending the session", {{"session", id}});
        endSession();
      });
    }
    // !attended asks for the secure launch when nobody said yes.
    auto launched = launchWorker(!attended, argv, sup.privileged, sup.session, log, req.sessionId);
    if (!launched) {
      log.warn("remote-desktop: worker launch failed", {{"err", launched.error()}});
      reject();
      return;
    }
    log.info("remote-desktop worker launched",
             {{"session", req.sessionId}, {"pid", launched->pid}, {"secure", launched->secure}});
    ServeOptions so;
    so.extraArgs = {execArg};
    so.executable = exe;
    so.mqServer = env.record.mqServer;
    so.params = params;
    so.webRtc = media.webRtc;
    so.secure = !attended;
    so.firstPid = launched->pid;
    // Each respawn asks the shared tickets for a fresh "agent" ticket for this session.
    so.newTicket = [tickets, id = req.sessionId] { return tickets->request(id, "agent"); };
    so.onRespawn = [&log, id = req.sessionId](int pid, bool secure) {
      log.info("remote-desktop worker respawned", {{"session", id}, {"pid", pid}, {"secure", secure}});
    };
    // reject is captured by copy, but it still refers to hc, env and req, which live until serve
    // returns.
    so.giveUp = [&log, reject, id = req.sessionId] {
      log.info("remote-desktop worker give-up (viewer gone)", {{"session", id}});
      reject();
    };
    // Returning after serve runs Cleanup, which cancels the session and clears the live state.
    serve(sessionCtx, log, so, sup);
    return;
  }

  // In-process path: commands are allowed when the config allows them or the operator gave
  // standing consent.
  const worker::Opts opts =
      sessionOpts(env.record.mqServer, req.sessionId, *agentTicket, env.cfg, media,
                  sessionExecHost(env.cfg.ai.allowCommands || standing, env.ui), log);
  const SessionRuntime rt = env.runtime();
  if (auto st = worker::run(sessionCtx, opts, rt.env, rt.plugins); !st) {
    log.warn("remote-desktop session ended", {{"err", st.error()}});
  }
}

}  // namespace pontis::host
