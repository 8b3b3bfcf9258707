// The connect request a supporter's side publishes to a device, as it arrives
// inside the delivered message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/error.hpp"
#include "host/worker_process/worker_argv.hpp"

namespace pontis::host {

struct ConnectRequest {
  std::string type;  // "connect"
  std::string sessionId;
  std::string targetId;      // the device's record id
  std::string from;          // the requester's own label, unverified
  std::string operatorName;  // "operator": the name the service vouches for
  bool claim = false;
  bool owner = false;
  bool audio = false;
  std::string password;
  bool support = false;
  bool aiExec = false;
  std::string alg;
  std::string keyId;
  std::string nonce;
  int64_t issuedAt = 0;
  std::string sig;
  // An assistant session the service starts on this device: mode "autonomous"
  // with the task, settings and the AI token for the service's relay.
  std::string mode, task, safety, provider, aiToken;
  int maxSteps = 0, maxSeconds = 0, gateTimeout = 0;
};

core::Result<ConnectRequest> decodeConnectRequest(std::string_view json);
std::string encodeConnectRequest(const ConnectRequest& r);

// Whether a delivered event (the raw "CONSUME-…" argument) is a connect
// request for this device. Only such a message may supersede the one being
// handled: the subscription carries the whole realm's requests.
bool isConnectFor(std::string_view rawDelivery, std::string_view machineUuid);

// An autonomous request's assistant settings into the worker's parameters,
// with this host's service as the relay and its approval mode; any other
// request leaves them as they are.
void applyAssistant(const ConnectRequest& req, const config::Config& cfg, WorkerParams& params);

}  // namespace pontis::host
