#include "entry/roles.hpp"

#include <unistd.h>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/files.hpp"
#include "core/flags.hpp"
#include "core/log.hpp"
#include "core/version.hpp"
#include "device/device_file.hpp"
#include "device/elevated_apply.hpp"
#include "device/provisioning.hpp"
#include "device/set_password.hpp"
#include "device/token_store.hpp"
#include "entry/host_flags.hpp"
#include "host/run_worker.hpp"
#include "host/service_loop.hpp"
#include "state/state_dirs.hpp"
#include "state/state_files.hpp"
#include "update/launch_update.hpp"

namespace pontis::entry {

namespace {

void printErr(const std::string& text) {
  std::string line = text + "\n";
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

// Info and up to "pontis-remote.log" in the user state directory, nothing to the terminal.
core::Logger openHostLog() {
  auto sink = std::make_shared<core::RotatingFileSink>(core::pathJoin(state::userStateDir(), "pontis-remote.log"));
  return core::Logger(std::make_shared<core::TextHandler>(sink, core::Level::kInfo));
}

// The device's identity at start-up: provisioned here, or, where this process
// may not write the machine state, read as the privileged service left it.
device::Provisioned startDevice(const core::Context& ctx, const core::Logger& log, device::TokenStore& deviceTokens,
                                const config::Config& cfg) {
  if (state::stateNeedsElevation()) {
    auto rec = device::loadDevice(device::devicePath());
    return {rec.value_or(device::DeviceFile{}), deviceTokens.load().value_or("")};
  }
  device::migrateDeviceTokenToMachineScope(log);
  return device::ensureProvisioned(ctx, log, deviceTokens, cfg);
}

// The console host's run loop, as far as this build carries it: the device's
// identity. Presence and the person's requests come with the host's loops.
core::Status run(const core::Context& ctx, const core::Logger& log, const config::Config& cfg,
                 const std::string& operatorAddress) {
  update::checkAndApplyOnLaunch(ctx, log, cfg);
  device::FileTokenStore signInTokens(device::tokenPath());
  device::FileTokenStore deviceTokens(device::deviceTokenPath());
  const device::Provisioned dev = startDevice(ctx, log, deviceTokens, cfg);
  log.info("machine id", {{"formatted", device::formatPublicId(dev.record.publicId)}});
  if (!operatorAddress.empty()) return core::fail("support requests are not available in this build");
  return core::ok();
}

// The service has no flags: the overlay's manifest URL counts, its noupdate
// does not (only the host's -no-update flag or the environment turn it off).
config::Config serviceUpdateConfig(const core::Logger& log) {
  config::Config cfg = config::defaultConfig();
  config::loadConfigOverlay(cfg, log);
  cfg.noUpdate = false;
  return cfg;
}

}  // namespace

int runConsent(const std::vector<std::string>& args) {
  core::FlagSet fs("consent");
  std::string from;
  bool claim = false;
  fs.stringVar(&from, "from", "", "requester label");
  fs.boolVar(&claim, "claim", false, "show the ownership prompt instead of the session prompt");
  (void)fs.parse(args);
  // Nothing here can ask the person: the answer is always "not granted".
  return 1;
}

int runHost(const std::vector<std::string>& args) {
  core::Logger log = openHostLog();
  state::setTrustLogger(log);
  log.info("pontis-remote starting", {{"version", core::versionText()}});

  config::Config cfg = config::defaultConfig();
  config::loadConfigOverlay(cfg, log);

  core::FlagSet fs("pontis-remote");
  HostSwitches sw;
  registerHostFlags(fs, cfg, sw);
  // A bad command line was reported with the usage; the host goes on with what parsed.
  (void)fs.parse(args);

  if (sw.installService) {
    log.error("install-service failed", {{"err", "service mode is Windows-only"}});
    return 1;
  }
  if (sw.uninstallService) {
    log.error("uninstall-service failed", {{"err", "service mode is Windows-only"}});
    return 1;
  }

  core::SignalContext signals(core::Context::background());
  if (auto st = run(signals.context(), log, cfg, sw.operatorAddress); !st) {
    log.error("pontis-remote exited with error", {{"err", st.error()}});
    printErr("pontis-remote: " + st.error().message());
    return 1;
  }
  signals.release();
  return 0;
}

int runService(const std::vector<std::string>&) {
  core::Logger log = openHostLog();
  state::setTrustLogger(log);
  log.info("pontis-remote service starting", {{"version", core::versionText()}});
  core::SignalContext signals(core::Context::background());
  update::checkAndApplyOnLaunch(signals.context(), log, serviceUpdateConfig(log));
  host::runServiceMain(signals.context(), log);
  signals.release();
  return 0;
}

int dispatch(const std::vector<std::string>& args) {
  const std::string first = args.empty() ? "" : args[0];
  const std::vector<std::string> rest = args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
  if (first == "remote-worker") return host::runWorker(rest);
  if (first == "consent") return runConsent(rest);
  if (first == "set-password") return device::runSetPassword(rest);
  if (first == "elevated-apply") return device::runElevatedApply(rest);
  if (first == "service") return runService(rest);
  return runHost(args);
}

}  // namespace pontis::entry
