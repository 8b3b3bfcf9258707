/*
 * Runs the console host. It provisions the device and starts presence for its identity, and when
 * enabled it starts the standing-PIN listener. It then serves the person's requests one at a time
 * until the UI has none, a step asks to stop, or ctx ends. ConsolePresence lets a registration
 * restart presence with a new record and token through RequestEnv's callbacks.
 */
#include "host/console/console_run.hpp"

#include "host/console/account_requests.hpp"
#include "host/console/session_lock.hpp"
#include "host/console/standing_pin.hpp"
#include "host/console/support_request.hpp"
#include "state/state_dirs.hpp"

namespace pontis::host {

void ConsolePresence::start(const device::DeviceFile& record, const std::string& token) {
  // Any previous run stops first; an empty token leaves presence stopped.
  stop();
  if (token.empty()) return;
  // The new run gets its own copy of connect_ with this record and token.
  live_ = std::make_unique<ConnectEnv>(connect_);
  live_->record = record;
  live_->deviceToken = token;
  ++started_;
  task_ = core::Task(ctx_, [p = connectPresence(*live_)](const core::Context& c) { runPresence(c, p); });
}

void ConsolePresence::stop() {
  // The task stops before its ConnectEnv copy is freed.
  task_.stop();
  live_.reset();
}

void runConsole(const core::Context& ctx, const ConsoleEnv& env) {
  // The host role has run the launch-time self-update before this.
  device::Provisioned dev = env.startDevice(ctx);
  env.ui->setMachineId(device::formatPublicId(dev.record.publicId));
  // Where a privileged service keeps the identity, its public id may come later.
  core::Task machineId;
  // The watcher runs only when the public id is missing and the state needs elevation.
  if (dev.record.publicId.empty() && state::stateNeedsElevation()) {
    machineId = core::Task(ctx, [ui = env.ui](const core::Context& c) {
      device::watchMachineId(c, [ui](const std::string& formatted) { ui->setMachineId(formatted); });
    });
  }

  const auto service = api::serviceClientsOr(env.api, env.cfg.serverUrl, env.extraCaFile);
  ConnectEnv connect;
  connect.log = env.log;
  connect.ui = env.ui;
  connect.cfg = env.cfg;
  connect.apiBase = env.cfg.serverUrl;
  connect.extraCaFile = env.extraCaFile;
  connect.api = service;
  connect.runtime = env.runtime;
  ConsolePresence presence(ctx, connect);
  presence.start(dev.record, dev.token);

  env.ui->setDeviceStatus(dev.record.registered ? "Registered to " + dev.record.ownerEmail : "Not registered");

  // One lock shared by the inbound listener and the request step.
  SessionLock lock;
  InboundEnv inbound{.log = env.log,
                     .ui = env.ui,
                     .signInTokens = env.signInTokens,
                     .lock = &lock,
                     .cfg = env.cfg,
                     .extraCaFile = env.extraCaFile,
                     .api = service,
                     .runtime = env.runtime};
  core::Task listener;
  if (env.standingPin)
    listener = core::Task(ctx, [&inbound](const core::Context& c) { runInboundListener(c, inbound); });

  RequestEnv step;
  step.log = env.log;
  step.ui = env.ui;
  step.lock = &lock;
  step.signInTokens = env.signInTokens;
  step.deviceTokens = env.deviceTokens;
  step.record = dev.record;
  step.cfg = env.cfg;
  step.extraCaFile = env.extraCaFile;
  step.api = service;
  step.runtime = env.runtime;
  step.devicePath = env.devicePath;
  step.signIn = env.signIn;
  step.stopPresence = [&presence] { presence.stop(); };
  step.startPresence = [&presence](const device::DeviceFile& rec, const std::string& token) {
    presence.start(rec, token);
  };

  core::Task prefetch;
  while (!ctx.done()) {
    // Each round sets the UI to idle, drains old signals and starts a fresh account prefetch;
    // assigning prefetch replaces the previous round's task.
    env.ui->setPhase(UiPhase::kIdle);
    env.ui->drainSignals();
    prefetch = prefetchAccount(ctx, *env.ui, *env.signInTokens, service);
    auto req = env.ui->awaitRequest();
    if (!req) break;
    // requestStep returning true ends the loop.
    if (requestStep(ctx, step, *req)) break;
  }
  // The background tasks end with the run.
  prefetch.stop();
  listener.stop();
  machineId.stop();
  presence.stop();
}

}  // namespace pontis::host
