/*
 * Handles one connect request end to end: decodes and filters the delivered message, decides
 * whether it may go ahead (password, operator signature, owner trust, then the person's answer),
 * tells the service, joins the message queue and gets tickets, then serves the session in
 * supervised worker processes or in this process. The calling thread stays in handleConnectRequest
 * until the session ends. Two process-wide statics are shared by all requests: the password guard
 * and the id of the live session. The state file and the end-request file both name that session
 * id, and a superseded session's cleanup must leave its successor's state alone.
 */
#include "host/connect/connect_handler.hpp"

#include <mutex>

#include "cmdsign/connect_owner.hpp"
#include "core/files.hpp"
#include "core/task.hpp"
#include "device/pw_guard.hpp"
#include "device/unattended_password.hpp"
#include "host/connect/connect_consent.hpp"
#include "host/connect/connect_request.hpp"
#include "host/connect/live_session.hpp"
#include "host/connect/mq_join.hpp"
#include "host/connect/rejoining_tickets.hpp"
#include "host/worker_process/worker_argv.hpp"
#include "host/worker_process/worker_launch.hpp"
#include "mq/protocol_records.hpp"
#include "state/state_files.hpp"

namespace pontis::host {
namespace {

using namespace std::chrono_literals;

// Kept on disk, so that a crash and restart of the service does not hand a
// guesser a fresh set of tries.
device::PwGuard& processPwGuard(const core::Logger& log) {
  // Created on the first password check and shared by every later request, so all of them check
  // against the same guard.
  static device::PwGuard guard([] { return std::chrono::system_clock::now(); }, device::pwGuardStatePath(), log);
  return guard;
}

// The connect session that is live now. A superseded session's clean-up runs
// after its successor started: it may mark "inactive" only its own session.
class CurrentSession {
 public:
  // Overwrites any earlier id unconditionally: the newest session takes over.
  void begin(const std::string& id) {
    std::lock_guard lock(mu_);
    id_ = id;
  }
  bool end(const std::string& id) {
    std::lock_guard lock(mu_);
    // Example: A begins, then B begins; A's cleanup calls end("A") and gets false, leaving the
    // state alone; only end("B") clears it.
    if (id_ != id) return false;
    id_.clear();
    return true;
  }

 private:
  std::mutex mu_;
  std::string id_;
};

CurrentSession& currentSession() {
  static CurrentSession s;
  return s;
}

void writeState(const ConnectEnv& env, bool active, const std::string& label, const std::string& id) {
  // An empty configured path selects the default location; the write's result is discarded.
  if (env.sessionStatePath.empty()) {
    (void)state::writeSessionState(active, label, id);
  } else {
    (void)state::writeSessionStateAt(env.sessionStatePath, active, label, id);
  }
}

std::optional<std::string> readEnd(const ConnectEnv& env) {
  return env.endRequestPath.empty() ? state::readEndRequest() : state::readEndRequestAt(env.endRequestPath);
}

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
  // The UI's signal and the end-request file are checked first; the wait then wakes at once on ctx
  // or the UI signal, and at most every endPoll (one second by default) to look at the file again.
  while (!ctx.done()) {
    if (env.ui != nullptr && env.ui->endRequested().ready()) {
      env.log.info("user ended the remote-desktop session locally");
      endSession();
      return;
    }
    // Only an end request naming this session ends it and is removed; one naming another session
    // is left on disk.
    if (auto id = readEnd(env); id && *id == sessionId) {
      clearEnd(env);
      env.log.info("tray requested end of the remote-desktop session");
      endSession();
      return;
    }
    std::vector<const core::Waitable*> sources{&ctx.doneSource()};
    if (env.ui != nullptr) sources.push_back(&env.ui->endRequested());
    core::waitFirst(sources, env.endPoll);
  }
}

ConsentAnswer askConnect(const core::Context& ctx, StatusUi* ui, const std::string& name) {
  // A ConnectConsenter gives the full answer; any other UI gives a bare yes or no, and no UI means
  // no.
  if (auto* c = dynamic_cast<ConnectConsenter*>(ui)) return c->connectConsent(ctx, name);
  return {.yes = ui != nullptr && ui->askConsent(false)};
}

bool askClaim(const core::Context& ctx, StatusUi* ui, const std::string& name) {
  if (auto* c = dynamic_cast<ConnectConsenter*>(ui)) return c->askOwnershipClaim(ctx, name);
  // Without a ConnectConsenter the ownership claim is never granted.
  return false;
}

// The delivered message as a connect request this device handles; nothing
// (and the reason logged) otherwise.
std::optional<ConnectRequest> requestFor(const ConnectEnv& env, std::string_view raw) {
  const core::Logger& log = env.log;
  auto envelope = mq::decode<mq::ConsumedMessage>(raw);
  if (!envelope) {
    log.warn("remote-desktop connect-request: unmarshal envelope", {{"err", envelope.error()}});
    return std::nullopt;
  }
  auto req = decodeConnectRequest(envelope->message);
  if (!req) {
    log.warn("remote-desktop connect-request: unmarshal payload", {{"err", req.error()}});
    return std::nullopt;
  }
  // Both the type and the target must match; other messages are logged and dropped without any
  // call to the service.
  const bool targetMatch = req->targetId == env.record.machineUuid;
  if (req->type != "connect" || !targetMatch) {
    log.info("remote-desktop connect-request ignored",
             {{"type", req->type}, {"target_match", targetMatch}, {"owner", req->owner}});
    return std::nullopt;
  }
  // The session id becomes a path segment and a file name's content: refuse
  // what the tray could never name.
  if (!state::validEndRequestId(req->sessionId)) {
    log.warn("remote-desktop connect-request: invalid session id");
    return std::nullopt;
  }
  log.info("remote-desktop connect-request accepted for handling",
           {{"session", req->sessionId}, {"owner", req->owner}});
  return std::move(*req);
}

struct Decision {
  ConnectTrust trust;
  bool attended = false;  // the person was asked and agreed
  bool claim = false;     // and granted the ownership claim
  // Where the person said yes, if asked: a worker starts only in that session.
  ConsentAnswer consent;
};

// Whether the request may go ahead: its password, signature and trust, and
// when those do not settle it, the person's answer. Nothing when refused.
std::optional<Decision> decide(const core::Context& ctx, const ConnectEnv& env, const ConnectRequest& req) {
  const core::Logger& log = env.log;
  // The hash is read from disk on every request; a missing one is passed as absent, together with
  // an empty value.
  const auto hash = device::loadPasswordHash(device::passwordHashPath());
  const bool passwordAccepted =
      device::checkUnattendedPassword(processPwGuard(log), hash.has_value(), hash.value_or(""), req.password, log);

  // Only owner requests are verified; any other request is never signedByOperator.
  const bool signedByOperator = req.owner && cmdsign::verifyConnectOwner(env.cfg.security, {.targetId = req.targetId,
                                                                                            .owner = req.owner,
                                                                                            .alg = req.alg,
                                                                                            .keyId = req.keyId,
                                                                                            .nonce = req.nonce,
                                                                                            .issuedAt = req.issuedAt,
                                                                                            .sig = req.sig});
  Decision d{.trust = connectTrust(env.cfg.security, signedByOperator, env.record)};
  if (req.owner && !d.trust.ownerAllowed) {
    log.warn("remote-desktop owner connect is not operator-signed — prompting instead of auto-accepting",
             {{"session", req.sessionId}});
  }
  if (req.owner && req.aiExec && !d.trust.signedByOperator) {
    log.warn(
        "remote-desktop: ai_exec on a connect without a valid operator signature — not honoured as standing consent",
        {{"session", req.sessionId}});
  }
  // Returning here leaves attended false, so an auto-accepted session runs as the unattended,
  // secure one.
  if (decideConsent(req, d.trust, passwordAccepted) != Consent::kAsk) return d;
  const std::string name = requesterName(req.operatorName, req.from);
  d.consent = askConnect(ctx, env.ui, name);
  if (!d.consent.yes) {
    // Only a refusal that carries a reason is logged; a plain no returns silently.
    if (!d.consent.refusal.empty()) {
      log.warn("remote-desktop connect refused without asking",
               {{"session", req.sessionId}, {"reason", d.consent.refusal}});
    }
    return std::nullopt;
  }
  d.attended = true;
  // The claim is asked only after the person said yes to the connect itself.
  if (claimPromptAllowed(req, &env.record)) {
    d.claim = askClaim(ctx, env.ui, name);
    log.info("remote-desktop ownership request answered",
             {{"session", req.sessionId}, {"requester", name}, {"granted", d.claim}});
  }
  return d;
}

void logJoinFailure(const core::Logger& log, const JoinFailure& f) {
  switch (f.step) {
    // Cancellation is a normal outcome and is not logged as a failure.
    case JoinStep::kCancelled: break;
    case JoinStep::kConnect: log.warn("remote-desktop mq connect failed", {{"err", f.error}}); break;
    case JoinStep::kAuthEmit: log.warn("remote-desktop mq auth emit failed", {{"err", f.error}}); break;
    case JoinStep::kAuthTimeout: log.warn("remote-desktop mq auth timeout"); break;
    case JoinStep::kAuthWait: log.warn("remote-desktop mq auth wait failed", {{"err", f.error}}); break;
    case JoinStep::kAuthRejected: log.warn("remote-desktop mq auth rejected", {{"message", f.error.message()}}); break;
  }
}

struct Joined {
  std::shared_ptr<RejoiningTickets> tickets;
  std::string agentTicket;
};

// The accepted session's queue connection and tickets, the viewer's reported;
// nothing (logged) when either fails.
std::optional<Joined> joinSession(const core::Context& ctx, const ConnectEnv& env, const ConnectRequest& req,
                                  const std::string& agentToken, const api::DeviceCalls& calls) {
  const core::Logger& log = env.log;
  auto joined = joinQueue(ctx, env.record.mqServer, agentToken, log);
  if (!joined) {
    logJoinFailure(log, joined.error());
    return std::nullopt;
  }
  Joined out;
  // Shared, so the respawn lambda in serveInWorkers can keep asking for new tickets after this
  // function returns.
  out.tickets = std::make_shared<RejoiningTickets>(ctx, std::move(*joined), env.record.mqServer, agentToken,
                                                   env.record.machineUuid, log);
  const api::DeviceCallsViewerReporter reporter(calls, env.record.machineUuid);
  auto agentTicket = acquireTickets(ctx, *out.tickets, reporter, req.sessionId);
  if (!agentTicket) {
    log.warn("remote-desktop ticket acquire failed", {{"err", agentTicket.error()}});
    return std::nullopt;
  }
  out.agentTicket = std::move(*agentTicket);
  return out;
}

// The session in supervised worker processes, until it ends or they give up.
void serveInWorkers(const LiveSession& live, const ConnectEnv& env, const ConnectRequest& req, const Decision& decision,
                    const config::RemoteConfig& media, const Joined& joined, const std::function<void()>& reject) {
  const core::Logger& log = env.log;
  const WorkerSessions& workers = *env.workers;
  const core::CancelFn& endSession = live.end();
  // An empty configured executable falls back to the running one, and an empty result from that
  // refuses the session.
  const std::string exe = workers.executable.empty() ? core::executablePath() : workers.executable;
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
  // The remote config's ICE servers replace the parameters' defaults only when it lists any.
  if (!media.iceServers.empty()) params.iceServers = media.iceServers;
  params.approval = env.cfg.ai.approvalMode();
  // Computed once and used both in the first argv and as extraArgs, so a respawned worker gets the
  // same exec mode.
  const std::string execArg = execArgFor(decision.attended, ownerAiExec(req, decision.trust), env.cfg.ai.allowCommands);
  auto argv = workerArgv(exe, env.record.mqServer, joined.agentTicket, "", media.webRtc, params);
  argv.push_back(execArg);
  SupervisorEnv sup = workers.supervisor;
  // Declared before switchWatch, so it is destroyed after that task is joined: the watch's lambda
  // holds pin by reference.
  std::unique_ptr<platform::SessionPin> pin;
  core::Task switchWatch;
  if (workers.sessionLauncher) {
    // Bound to the session that said yes, if one was asked; a switch since then refuses the launch.
    pin = workers.sessionLauncher->pin(decision.consent.session);
    sup.session = [p = pin.get()](const auto& a, const auto& o) { return p->launch(a, o); };
    // The worker leads its own process group: its dialogs and browser end with it.
    sup.kill = [](int pid) { (void)platform::killProcessGroup(pid); };
    switchWatch = core::Task(live.context(), [&pin, &log, endSession, id = req.sessionId](const core::Context& c) {
      // Index 0 means the pinned session was lost; a done context (index 1) returns without ending
      // anything.
      if (core::waitFirst({&pin->lost(), &c.doneSource()}) != 0) return;
      log.info("remote-desktop: the graphical session changed; ending the session", {{"session", id}});
      endSession();
    });
  }
  // A session that nobody attended launches the worker in secure mode, and so derives from the
  // same flag used for respawns.
  auto launched = launchWorker(!decision.attended, argv, sup.privileged, sup.session, log, req.sessionId);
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
  so.secure = !decision.attended;
  so.firstPid = launched->pid;
  // Each respawn asks the shared tickets for a fresh agent ticket for this session.
  so.newTicket = [tickets = joined.tickets, id = req.sessionId] { return tickets->request(id, "agent"); };
  so.onRespawn = [&log, id = req.sessionId](int pid, bool secure) {
    log.info("remote-desktop worker respawned", {{"session", id}, {"pid", pid}, {"secure", secure}});
  };
  so.giveUp = [&log, reject, id = req.sessionId] {
    log.info("remote-desktop worker give-up (viewer gone)", {{"session", id}});
    reject();
  };
  // Blocks until the live context ends or the supervisor gives up.
  serve(live.context(), log, so, sup);
}

// The session in this process, until it ends.
void serveHere(const LiveSession& live, const ConnectEnv& env, const ConnectRequest& req, const Decision& decision,
               const config::RemoteConfig& media, const Joined& joined) {
  const bool standing = ownerAiExec(req, decision.trust);
  const worker::Opts opts =
      sessionOpts(env.record.mqServer, req.sessionId, joined.agentTicket, env.cfg, media, env.log);
  // Commands run when the configuration allows them or when a signed owner request carried
  // standing consent.
  const FeatureInputs inputs{.exec = sessionExecHost(env.cfg.ai.allowCommands || standing, env.ui)};
  if (auto st = runComposedSession(live.context(), opts, inputs, env.runtime()); !st) {
    env.log.warn("remote-desktop session ended", {{"err", st.error()}});
  }
}

}  // namespace

void handleConnectRequest(const core::Context& ctx, const ConnectEnv& env, std::string_view raw) {
  const core::Logger& log = env.log;
  const auto request = requestFor(env, raw);
  if (!request) return;
  const ConnectRequest& req = *request;
  const auto service = api::serviceClientsOr(env.api, env.apiBase, env.extraCaFile);
  const auto calls = service->device(env.deviceToken, 20s);
  // Passes a new Context rather than ctx, so cancelling ctx does not apply to the rejection call.
  auto reject = [&] { (void)calls->reject(core::Context(), env.record.machineUuid, req.sessionId); };

  const auto decision = decide(ctx, env, req);
  if (!decision) {
    reject();
    return;
  }
  auto accepted = calls->accept(ctx, env.record.machineUuid, req.sessionId, decision->claim);
  // When accept fails nothing is rejected: the function only logs and returns.
  if (!accepted) {
    log.warn("remote-desktop accept failed", {{"err", accepted.error()}});
    return;
  }
  // From here on the service holds an accepted session: every failure tells it.
  const auto joined = joinSession(ctx, env, req, accepted->agentToken, *calls);
  if (!joined) {
    reject();
    return;
  }

  config::RemoteConfig media = env.cfg.remote;
  // A request can turn audio on, never off.
  if (req.audio) media.audio = true;
  log.info("remote-desktop session starting", {{"owner", req.owner},
                                               {"audio", media.audio},
                                               {"service", env.workers.has_value()},
                                               {"attended", decision->attended},
                                               {"secure", !decision->attended}});
  // A stale end request already naming this id is cleared before the watcher starts, so it cannot
  // end the new session at once.
  if (auto id = readEnd(env); id && *id == req.sessionId) clearEnd(env);
  // The id is recorded before the state file names it, so the cleanup of an earlier session sees
  // that it is no longer current.
  currentSession().begin(req.sessionId);
  writeState(env, true, kLiveLabel, req.sessionId);
  // Runs after the live session below has ended and its watch returned.
  struct StateCleanup {
    const ConnectEnv& env;
    const std::string& id;
    // Declared before live, so it runs after live is destroyed; it clears the state and idles the
    // UI only while this id is still the current session.
    ~StateCleanup() {
      if (currentSession().end(id)) {
        writeState(env, false, "", "");
        if (env.ui != nullptr) env.ui->setPhase(UiPhase::kIdle);
      }
    }
  } cleanup{env, req.sessionId};
  const LiveSession live(
      ctx, env.ui,
      [&env, id = req.sessionId](const core::Context& c, const core::CancelFn& end) { endWatcher(c, env, id, end); },
      true);
  if (env.workers) {
    serveInWorkers(live, env, req, *decision, media, *joined, reject);
  } else {
    serveHere(live, env, req, *decision, media, *joined);
  }
}

PresenceParams connectPresence(const ConnectEnv& env) {
  PresenceParams p;
  p.log = env.log;
  p.record = env.record;
  p.deviceToken = env.deviceToken;
  p.apiBase = env.apiBase;
  p.extraCaFile = env.extraCaFile;
  p.api = env.api;
  // Captures env by reference, hence the rule that env must outlive the presence run.
  p.onMessage = [&env](const core::Context& c, std::string_view raw) { handleConnectRequest(c, env, raw); };
  return p;
}

}  // namespace pontis::host
