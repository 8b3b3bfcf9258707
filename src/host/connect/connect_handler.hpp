// One connect request from presence: decide, answer the service, join the
// queue, get the tickets, and serve the session — in this process (console
// host) or in a supervised worker process (service loop).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "device/device_file.hpp"
#include "host/connect/session_core.hpp"
#include "host/connect/status_ui.hpp"
#include "host/worker_process/worker_supervisor.hpp"

namespace pontis::host {

struct ConnectEnv {
  core::Logger log;
  StatusUi* ui = nullptr;
  device::DeviceFile record;
  std::string deviceToken;
  bool service = false;
  config::Config cfg;
  std::string apiBase;
  std::string extraCaFile;  // trusted beside the system roots for the service calls
  // Service mode: the worker's executable (empty: this executable) and the
  // supervisor's processes and time.
  std::string executable;
  SupervisorEnv supervisor;
  // When set, each session's workers run in the person's graphical session
  // (in place of supervisor.session), and a switch of that session ends it.
  std::shared_ptr<platform::SessionLauncher> sessionLauncher;
  // Console mode: the desktop and peers of the in-process session.
  std::function<SessionRuntime()> runtime = systemSessionRuntime;
  std::string sessionStatePath;  // empty: the machine state directory's
  std::string endRequestPath;    // empty: the user input directory's
  core::Duration endPoll = std::chrono::seconds(1);
};

// Returns once the request was ignored, refused or failed, or its session ended.
void handleConnectRequest(const core::Context& ctx, const ConnectEnv& env, std::string_view raw);

}  // namespace pontis::host
