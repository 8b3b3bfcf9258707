// The request step of the console's run loop: one request of the person —
// a support request to a named supporter (signed in or anonymous), or an
// account or device request — carried out while holding the session lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "api/service_calls.hpp"
#include "config/config.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "device/device_file.hpp"
#include "device/token_store.hpp"
#include "host/connect/session_core.hpp"
#include "host/console/request_ui.hpp"
#include "host/console/session_lock.hpp"
#include "host/console/sign_in.hpp"

namespace pontis::host {

using namespace std::chrono_literals;

// Every call of a support request and its polling is bounded by this, so a
// stalled service cannot hold the session lock for ever.
inline constexpr core::Duration kSupportCallTimeout = 20s;

struct RequestEnv {
  core::Logger log;
  RequestUi* ui = nullptr;
  SessionLock* lock = nullptr;
  device::TokenStore* signInTokens = nullptr;
  device::TokenStore* deviceTokens = nullptr;
  device::DeviceFile record;  // the current device record; register and unregister replace it
  config::Config cfg;
  std::string extraCaFile;                         // trusted beside the system roots for the service calls
  std::shared_ptr<const api::ServiceClients> api;  // empty: the HTTP API at cfg.serverUrl
  std::function<SessionRuntime()> runtime = systemSessionRuntime;
  core::Duration pollEvery = 2s;
  core::Duration callTimeout = kSupportCallTimeout;
  // Presence of the current record: stopped before the record changes, started with the new one.
  std::function<void()> stopPresence;
  std::function<void(const device::DeviceFile&, const std::string&)> startPresence;
  // Where the device record goes; empty: "device.yaml" in the machine state directory.
  std::string devicePath;
  // The hardware id for a computer without a record; empty: the system's.
  std::string hardwareId;
  SignIn signIn;  // how sign-in runs (tests replace the login)
};

enum class NextAction { kWait, kAsk, kStart, kEnd };
NextAction nextAction(std::string_view state, bool autoStart);

// The label while waiting for a signed-in request's supporter.
std::string waitLabel(std::string_view state, bool invited, bool operatorOnline, bool signedIn);

// True when the run is over (the context ended while waiting).
bool requestStep(const core::Context& ctx, RequestEnv& env, const PersonRequest& req);

struct WaitParams {
  std::string requestId;
  std::string pin;  // signed-in requests only
  bool invited = false;
  bool autoStart = false;
};

// Poll until the supporter accepts, then run the session; false when the context ended.
bool waitAndRun(const core::Context& ctx, RequestEnv& env, const api::AccountCalls& client, const WaitParams& w);
bool waitAndRunAnon(const core::Context& ctx, RequestEnv& env, const api::AccountCalls& client, const WaitParams& w);

// The service clients of the request step.
std::shared_ptr<const api::ServiceClients> serviceOf(const RequestEnv& env);

}  // namespace pontis::host
