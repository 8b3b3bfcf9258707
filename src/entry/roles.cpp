#include "entry/roles.hpp"

#include <unistd.h>

#include <cstdlib>
#include <deque>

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
#include "host/console/console_run.hpp"
#include "host/console/console_ui.hpp"
#include "host/service/service_loop.hpp"
#include "host/worker_process/run_worker.hpp"
#include "state/state_dirs.hpp"
#include "state/state_files.hpp"
#include "update/launch_update.hpp"

namespace pontis::entry {

namespace {

void printErr(const std::string& text) {
  std::string line = text + "\n";
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

// Each line to the log file and to systemd's journal.
class JournalTeeSink : public core::LineSink {
 public:
  explicit JournalTeeSink(std::shared_ptr<core::LineSink> file) : file_(std::move(file)) {}
  void writeLine(std::string_view line) override {
    file_->writeLine(line);
    journal_.writeLine(line);
  }

 private:
  std::shared_ptr<core::LineSink> file_;
  core::StderrSink journal_;
};

// Info and up to "pontis-remote.log" in the user state directory, nothing to
// the terminal; a systemd service's standard error is the journal, so there
// the lines go too (journalctl -u pontis-remote).
core::Logger openHostLog() {
  std::shared_ptr<core::LineSink> sink =
      std::make_shared<core::RotatingFileSink>(core::pathJoin(state::userStateDir(), "pontis-remote.log"));
  if (const char* j = std::getenv("JOURNAL_STREAM"); j != nullptr && *j != '\0') {
    sink = std::make_shared<JournalTeeSink>(std::move(sink));
  }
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

// The requests the command line asks of the console, in the order they run.
std::deque<host::PersonRequest> consoleRequests(const HostSwitches& sw) {
  std::deque<host::PersonRequest> out;
  if (sw.signIn) out.push_back({.signIn = true});
  if (sw.registerDevice) out.push_back({.registerDevice = true});
  if (!sw.operatorAddress.empty()) out.push_back({.operatorEmail = sw.operatorAddress, .autoStart = true});
  if (sw.unregisterDevice) out.push_back({.unregisterDevice = true});
  if (sw.signOut) out.push_back({.signOut = true});
  return out;
}

// The console host: the device's identity, presence, the standing PIN and the
// person's requests. Nothing here fails the run: each part logs its own problems.
core::Status run(const core::Context& ctx, const core::Logger& log, const config::Config& cfg, const HostSwitches& sw) {
  update::checkAndApplyOnLaunch(ctx, log, cfg);
  device::FileTokenStore signInTokens(device::tokenPath());
  device::FileTokenStore deviceTokens(device::deviceTokenPath());
  host::ConsoleUi ui({.ctx = ctx,
                      .log = log,
                      .requests = consoleRequests(sw),
                      .approval = cfg.ai.approvalMode(),
                      .tier = config::normalizeAiTier(cfg.ai.tier),
                      .provider = config::normalizeAiProvider(cfg.ai.provider),
                      .stay = sw.stay});
  host::ConsoleEnv env;
  env.log = log;
  env.cfg = cfg;
  env.ui = &ui;
  env.signInTokens = &signInTokens;
  env.deviceTokens = &deviceTokens;
  env.startDevice = [&](const core::Context& c) { return startDevice(c, log, deviceTokens, cfg); };
  host::runConsole(ctx, env);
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
  if (auto st = run(signals.context(), log, cfg, sw); !st) {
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
