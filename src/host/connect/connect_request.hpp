// The connect request a supporter's side publishes to a device, as it arrives
// inside the delivered message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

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
};

core::Result<ConnectRequest> decodeConnectRequest(std::string_view json);
std::string encodeConnectRequest(const ConnectRequest& r);

// Whether a delivered event (the raw "CONSUME-…" argument) is a connect
// request for this device. Only such a message may supersede the one being
// handled: the subscription carries the whole realm's requests.
bool isConnectFor(std::string_view rawDelivery, std::string_view machineUuid);

}  // namespace pontis::host
