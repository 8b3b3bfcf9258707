/*
 * Supervises a session's worker. serve waits for the current worker to exit and asks decideRespawn
 * whether and when to start another. respawn then builds a fresh command line with a new ticket
 * and launches it. A watcher task runs alongside and kills whichever worker CurrentPid holds once
 * the session context ends, so the pid is read and written under a mutex from both sides. Time,
 * waiting, killing and launching all go through SupervisorEnv.
 */
#include "host/worker_process/worker_supervisor.hpp"

#include "core/task.hpp"

namespace pontis::host {

namespace {

// The worker being waited for, shared with the kill watcher.
class CurrentPid {
 public:
  explicit CurrentPid(int pid) : pid_(pid) {}
  int get() const {
    std::lock_guard lock(mu_);
    return pid_;
  }
  void set(int pid) {
    std::lock_guard lock(mu_);
    pid_ = pid;
  }

 private:
  mutable std::mutex mu_;
  int pid_;
};

core::Result<int> respawn(const core::Context& ctx, const core::Logger& log, const ServeOptions& o,
                          const SupervisorEnv& env) {
  // The shared mutex is held across getting the ticket and launching, so respawns that share it
  // never interleave. Cancellation is checked under it, so no launch starts once the session has
  // ended.
  std::lock_guard lock(*o.lock);
  if (ctx.done()) return core::fail(ctx.err());
  if (!o.newTicket) return core::fail("no ticket source");
  auto ticket = o.newTicket();
  if (!ticket) return std::unexpected(ticket.error());
  auto argv = workerArgv(o.executable, o.mqServer, *ticket, o.fallbackBaseUrl, o.webRtc, o.params);
  // Extra arguments come after everything workerArgv writes.
  argv.insert(argv.end(), o.extraArgs.begin(), o.extraArgs.end());
  auto launched = launchWorker(o.secure, argv, env.privileged, env.session, log, o.params.sessionId);
  if (!launched) return std::unexpected(launched.error());
  if (o.onRespawn) o.onRespawn(launched->pid, launched->secure);
  return launched->pid;
}

}  // namespace

RespawnDecision decideRespawn(core::Duration ran, int failures) {
  // A run of kLongRun or more resets the count and respawns at once. Otherwise each fast exit
  // doubles the delay: waits of 2, 4, 8 and 16 seconds, and the fifth fast exit in a row gives up.
  if (ran >= kLongRun) return {false, core::Duration::zero(), 0};
  ++failures;
  if (failures >= kMaxFastFailures) return {true, core::Duration::zero(), failures};
  return {false, std::chrono::seconds(1LL << failures), failures};
}

bool sleepCtx(const core::Context& ctx, core::Duration d, const SupervisorEnv& env) { return env.sleep(ctx, d); }

void serve(const core::Context& ctx, const core::Logger& log, const ServeOptions& opts, const SupervisorEnv& env) {
  const std::string& session = opts.params.sessionId;
  CurrentPid current(opts.firstPid);

  // Kills the current worker once the session ends; stopped when Serve returns.
  core::Task watcher(core::Context::background(), [&](const core::Context& own) {
    // Index 0 is the session's own context; the watcher's context ends only when serve returns,
    // and then it just stops.
    if (core::waitFirst({&ctx.doneSource(), &own.doneSource()}) == 0) env.kill(current.get());
  });

  int failures = 0;
  for (;;) {
    const core::TimePoint started = env.now();
    env.waitExit(current.get());
    // Cleared so the watcher cannot kill a pid that the exited worker no longer owns.
    current.set(0);
    if (ctx.done()) return;

    const RespawnDecision d = decideRespawn(env.now() - started, failures);
    failures = d.failures;
    if (d.giveUp) {
      log.warn("remote worker respawn: giving up after repeated fast failures",
               {{"session", session}, {"failures", failures}});
      if (opts.giveUp) opts.giveUp();
      return;
    }
    if (d.delay == core::Duration::zero()) {
      log.info("remote worker exited at session boundary; respawning", {{"session", session}});
    } else {
      log.info("remote worker exited; backing off before respawn",
               {{"session", session}, {"delay", d.delay}, {"failures", failures}});
      if (!sleepCtx(ctx, d.delay, env)) return;
    }

    auto pid = respawn(ctx, log, opts, env);
    if (!pid) {
      log.warn("remote worker respawn: launch failed", {{"session", session}, {"error", pid.error()}});
      continue;  // the wait for pid 0 returns at once and counts as a fast failure
    }
    current.set(*pid);
    // The watcher may have fired while current held 0, so a worker started just as the session
    // ended is killed here.
    if (ctx.done()) {
      env.kill(*pid);
      return;
    }
  }
}

}  // namespace pontis::host
