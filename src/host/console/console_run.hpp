// The console host: the device's identity, presence, the standing-PIN
// listener, and the person's requests one after another through the console
// UI, all under one session lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "device/provisioning.hpp"
#include "device/token_store.hpp"
#include "host/connect/connect_handler.hpp"
#include "host/connect/session_core.hpp"
#include "host/console/request_ui.hpp"
#include "host/console/sign_in.hpp"

namespace pontis::host {

// Presence of the console host, restartable when the device's identity changes:
// the old run is stopped before the new one starts.
class ConsolePresence {
 public:
  ConsolePresence(core::Context ctx, ConnectEnv connect) : ctx_(std::move(ctx)), connect_(std::move(connect)) {}
  ~ConsolePresence() { stop(); }
  void start(const device::DeviceFile& record, const std::string& token);
  void stop();
  // How many presence runs were started (tests).
  int started() const { return started_; }

 private:
  core::Context ctx_;
  ConnectEnv connect_;
  std::unique_ptr<ConnectEnv> live_;  // the running presence's own copy
  core::Task task_;
  int started_ = 0;
};

struct ConsoleEnv {
  core::Logger log;
  config::Config cfg;
  RequestUi* ui = nullptr;
  device::TokenStore* signInTokens = nullptr;
  device::TokenStore* deviceTokens = nullptr;
  // Provisioning, or reading the identity a privileged service keeps.
  std::function<device::Provisioned(const core::Context&)> startDevice;
  std::string extraCaFile;
  std::shared_ptr<const api::ServiceClients> api;  // empty: the HTTP API at cfg.serverUrl
  std::function<SessionRuntime()> runtime = systemSessionRuntime;
  std::string devicePath;  // empty: the machine state directory's
  SignIn signIn;
  bool standingPin = true;  // run the standing-PIN listener
};

// The host role's run loop; returns when the console has no more requests or ctx ends.
void runConsole(const core::Context& ctx, const ConsoleEnv& env);

}  // namespace pontis::host
