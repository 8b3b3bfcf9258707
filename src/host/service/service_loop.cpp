/*
 * Runs the service role. It provisions the device, then loops: each round reloads the device
 * record and token from disk, provisions again when either is missing, and runs presence with
 * them. While presence runs, a watcher task compares the modification times of the record and
 * token files with those taken at start. It cancels presence as soon as either changes, so the
 * next round picks up the new credentials. Between rounds the loop pauses 3 seconds and returns
 * once ctx ends.
 */
#include "host/service/service_loop.hpp"

#include <sys/stat.h>

#include "core/task.hpp"
#include "device/provisioning.hpp"
#include "host/connect/connect_handler.hpp"
#include "host/connect/status_ui.hpp"
#include "host/worker_process/worker_launch.hpp"
#include "state/state_files.hpp"

namespace pontis::host {

using namespace std::chrono_literals;

// Example: an st_mtim of 5 s and 250 ns gives 5'000'000'250. A missing file gives 0, so a file
// appearing or disappearing also counts as a change.
int64_t fileMTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

void watchCredsChange(const core::Context& ctx, const core::CancelFn& presence, const std::string& devicePath,
                      const std::string& tokenPath, CredsTimes seen, const core::Logger& log, core::Duration period) {
  // sleepFor answers false once ctx ends, which ends the watch without touching presence.
  while (ctx.sleepFor(period)) {
    if (fileMTime(devicePath) != seen.device || fileMTime(tokenPath) != seen.token) {
      log.info("service: device credentials changed on disk; reloading");
      presence();
      return;
    }
  }
}

void runServiceMain(const core::Context& ctx, const core::Logger& log) {
  config::Config cfg = config::defaultConfig();
  config::loadConfigOverlay(cfg, log);
  device::FileTokenStore tokens(device::deviceTokenPath());
  (void)state::clearSessionState();
  // Questions and workers go to the person's graphical session when there is a way to reach it.
  const auto sessions = serviceSessionLauncher();
  // Without a session launcher the asker stays empty when it is handed to ServiceConsentUi.
  ConsentAsker ask;
  if (sessions) {
    ask = [sessions](const core::Context& c, const std::string& title, const std::string& msg) {
      return sessions->ask(c, title, msg);
    };
  }
  ServiceConsentUi ui(log, std::move(ask));

  device::Provisioned dev = device::ensureProvisioned(ctx, log, tokens, cfg);
  while (!ctx.done()) {
    // The record on disk replaces the in-memory one each round. A failed load keeps the previous
    // record.
    if (auto rec = device::loadDevice(device::devicePath())) dev.record = *rec;
    dev.token = tokens.load().value_or("");
    if (dev.record.publicId.empty() || dev.token.empty()) dev = device::ensureProvisioned(ctx, log, tokens, cfg);

    if (!dev.record.publicId.empty() && !dev.token.empty()) {
      if (dev.record.registered) {
        log.info("service: presence starting", {{"owner", dev.record.ownerEmail}});
      } else {
        log.info("service: presence starting (unowned)", {{"public_id", dev.record.publicId}});
      }
      ui.setMachineId(device::formatPublicId(dev.record.publicId));
      // presenceCtx is derived from ctx. stopPresence is called both by the watcher on a change
      // and after runPresence returns, so the watcher's context ends either way.
      auto [presenceCtx, stopPresence] = core::withCancel(ctx);
      // The times are taken before presence starts, and the watcher compares against these, not
      // against the times at reload.
      const CredsTimes seen{fileMTime(device::devicePath()), fileMTime(device::deviceTokenPath())};
      core::Task watcher(presenceCtx, [stopPresence, seen, &log](const core::Context& c) {
        watchCredsChange(c, stopPresence, device::devicePath(), device::deviceTokenPath(), seen, log);
      });
      ConnectEnv connect;
      connect.log = log;
      connect.ui = &ui;
      connect.record = dev.record;
      connect.deviceToken = dev.token;
      connect.cfg = cfg;
      connect.apiBase = cfg.serverUrl;
      connect.workers = WorkerSessions{.sessionLauncher = sessions};
      runPresence(presenceCtx, connectPresence(connect));
      // Cancels presenceCtx, so the watcher's loop ends before the task is stopped.
      stopPresence();
      watcher.stop();
      log.info("service: presence stopped");
    } else {
      log.warn("service: device not provisioned yet (handshake pending/failed); retrying");
    }
    if (!ctx.sleepFor(3s)) return;
  }
}

}  // namespace pontis::host
