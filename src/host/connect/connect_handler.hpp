// One connect request from presence: decide, answer the service, join the
// queue, get the tickets, and serve the session — in this process (console
// host) or in a supervised worker process (service loop).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/service_calls.hpp"
#include "config/config.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "device/device_file.hpp"
#include "host/connect/presence.hpp"
#include "host/connect/session_core.hpp"
#include "host/connect/status_ui.hpp"
#include "host/worker_process/worker_supervisor.hpp"

namespace pontis::host {

// What only the service has: each session is served by a supervised worker process.
struct WorkerSessions {
  std::string executable;  // empty: this executable
  SupervisorEnv supervisor;
  // When set, each session's workers run in the person's graphical session
  // (in place of supervisor.session), and a switch of that session ends it.
  std::shared_ptr<platform::SessionLauncher> sessionLauncher;
};

struct ConnectEnv {
  core::Logger log;
  StatusUi* ui = nullptr;
  device::DeviceFile record;
  std::string deviceToken;
  config::Config cfg;
  std::string apiBase;
  std::string extraCaFile;                         // trusted beside the system roots for the service calls
  std::shared_ptr<const api::ServiceClients> api;  // empty: the HTTP API at apiBase
  std::string sessionStatePath;                    // empty: the machine state directory's
  std::string endRequestPath;                      // empty: the user input directory's
  core::Duration endPoll = std::chrono::seconds(1);
  // Sessions in this process (the console): their desktop and peers.
  std::function<SessionRuntime()> runtime = systemSessionRuntime;
  // Set in the service: sessions run in worker processes instead.
  std::optional<WorkerSessions> workers;
};

// Returns once the request was ignored, refused or failed, or its session ended.
void handleConnectRequest(const core::Context& ctx, const ConnectEnv& env, std::string_view raw);

// Presence of env's device, each connect request handled with `env`, which
// must outlive the presence run.
PresenceParams connectPresence(const ConnectEnv& env);

}  // namespace pontis::host
