// Keeps a provisioned device reachable: a heartbeat to the service every
// minute, and a message-queue connection subscribed to its realm's connect
// requests, each handed to the connect handling in a task of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/service_calls.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "device/device_file.hpp"
#include "mq/client.hpp"

namespace pontis::host {

using namespace std::chrono_literals;

// The delays of the connection loop and the heartbeat period (tests shorten them).
struct PresenceTimings {
  core::Duration connectRetry = 10s;   // after a failed connect or auth emit
  core::Duration authWait = 15s;       // for AUTH_OK or AUTH_FAIL
  core::Duration dropRetry = 5s;       // after the connection dropped
  core::Duration authFailRetry = 30s;  // after AUTH_FAIL
  core::Duration heartbeat = 60s;
  core::Duration heartbeatTimeout = 10s;
};

// Handles one delivered message (its raw argument) until the context ends or
// it is done; the context is cancelled when a newer connect request for this
// device arrives on the same connection.
using ConnectHandler = std::function<void(const core::Context& ctx, std::string_view raw)>;

using ClientMaker = std::function<std::shared_ptr<mq::Client>(const std::string& serverUrl, const core::Logger& log)>;

struct PresenceParams {
  core::Logger log;
  device::DeviceFile record;
  std::string deviceToken;
  std::string apiBase;
  ConnectHandler onMessage;
  PresenceTimings timings;
  ClientMaker newClient;                           // empty: mq::Client::newClient
  std::string extraCaFile;                         // for the heartbeat's HTTP client; empty: system roots only
  std::shared_ptr<const api::ServiceClients> api;  // empty: the HTTP API at apiBase
};

// "apps:pontis:acme:eu" → "acme-eu".
std::string realmToSlug(std::string_view realm);
std::string consumerName(const device::DeviceFile& rec);  // "pontis-rd-<record id>"
std::string producerName(const device::DeviceFile& rec);  // "pontis-ctl-<realm slug>"

// A record with a realm and a message-queue server, and a token.
bool presenceReady(const device::DeviceFile& rec, std::string_view token);

// Runs until ctx ends; returns at once when the device is not ready.
void runPresence(const core::Context& ctx, const PresenceParams& params);

}  // namespace pontis::host
