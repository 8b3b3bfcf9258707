// The standing support PIN of a signed-in person: kept shown and fresh, and a
// session a supporter opened with it (waiting for consent) is claimed after
// the person agrees and served in this process.
#pragma once

#include <functional>
#include <string>

#include "api/service_calls.hpp"
#include "config/config.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "device/token_store.hpp"
#include "host/connect/session_core.hpp"
#include "host/console/request_ui.hpp"
#include "host/console/session_lock.hpp"

namespace pontis::host {

using namespace std::chrono_literals;

struct InboundEnv {
  core::Logger log;
  RequestUi* ui = nullptr;
  device::TokenStore* signInTokens = nullptr;
  SessionLock* lock = nullptr;
  config::Config cfg;
  std::string extraCaFile;
  std::shared_ptr<const api::ServiceClients> api;  // empty: the HTTP API at cfg.serverUrl
  std::function<SessionRuntime()> runtime = systemSessionRuntime;
  core::Duration tick = 2s;
};

// The PIN is fetched again when none is known and on every 15th tick.
bool shouldReassertPin(const std::string& lastPin, int64_t tick);

// Runs until ctx ends.
void runInboundListener(const core::Context& ctx, const InboundEnv& env);

// Asks the person (unless auto-connect), answers the service and serves the session.
void handleInboundClaim(const core::Context& ctx, const InboundEnv& env, const api::AccountCalls& client,
                        const std::string& sessionId, bool autoConnect);

}  // namespace pontis::host
