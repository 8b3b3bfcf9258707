// The service's answers the host reads. Unknown members are ignored, missing
// ones stay empty; a member of the wrong kind fails the decode.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace pontis::api {

// This record holds the answer to GET /api/v1/relay/sessions/mine, which the bearer client reads
// through call<MineResp>.
struct MineResp {
  std::string id;
  std::string state;
  std::string agentToken;
  std::string mqServer;
  // The default is false, the value a default-built record carries, and call<T> starts from such a
  // record.
  bool operatorOnline = false;
};

// This record holds the answer to GET /api/v1/relay/anon-sessions/<id>; it has the same shape as
// MineResp without operatorOnline.
struct AnonStatusResp {
  std::string id;
  std::string state;
  std::string agentToken;
  std::string mqServer;
};

struct AccountSummary {
  std::string email;
  std::string plan;
  // The balance is a double, not an integer, so fractional balances survive the decode.
  double gasBalance = 0;
  std::string aiTermsVersion;
};

struct SupportRequestAnswer {
  std::string id;
  std::string pin;
  std::string expiresAt;
  bool invited = false;
};

// This is the anonymous counterpart of SupportRequestAnswer: it carries a token where the
// signed-in answer carries a pin.
struct AnonSupportRequestAnswer {
  std::string id;
  std::string token;
  std::string expiresAt;
  bool invited = false;
};

struct StandingPinAnswer {
  std::string pin;
  std::string expiresAt;
};

struct ConsentAnswer {
  std::string agentToken;
  std::string mqServer;
  std::string sessionId;
};

// This record holds the answer to POST /api/v1/remote-desktop/devices; deviceToken is the key
// later used for the device calls.
struct DeviceRegistrationAnswer {
  std::string deviceToken;
  std::string realm;
  std::string mq;
  std::string publicId;
  std::string deviceId;
};

// This record has the same members as DeviceRegistrationAnswer plus tokenStatus, and it is decoded
// from the unauthenticated provision call.
struct ProvisionResponse {
  std::string deviceToken;
  std::string realm;
  std::string mq;
  std::string publicId;
  std::string deviceId;
  std::string tokenStatus;
};

// This record holds the answer to accepting a connect request with the device key.
struct AcceptAnswer {
  std::string agentToken;
};

// Only the specializations declared below have definitions, in records.cpp.
template <typename T>
core::Result<T> decodeAnswer(std::string_view json);

template <>
core::Result<MineResp> decodeAnswer<MineResp>(std::string_view json);
template <>
core::Result<AnonStatusResp> decodeAnswer<AnonStatusResp>(std::string_view json);
template <>
core::Result<AccountSummary> decodeAnswer<AccountSummary>(std::string_view json);
template <>
core::Result<SupportRequestAnswer> decodeAnswer<SupportRequestAnswer>(std::string_view json);
template <>
core::Result<AnonSupportRequestAnswer> decodeAnswer<AnonSupportRequestAnswer>(std::string_view json);
template <>
core::Result<StandingPinAnswer> decodeAnswer<StandingPinAnswer>(std::string_view json);
template <>
core::Result<ConsentAnswer> decodeAnswer<ConsentAnswer>(std::string_view json);
template <>
core::Result<DeviceRegistrationAnswer> decodeAnswer<DeviceRegistrationAnswer>(std::string_view json);
template <>
core::Result<ProvisionResponse> decodeAnswer<ProvisionResponse>(std::string_view json);
template <>
core::Result<AcceptAnswer> decodeAnswer<AcceptAnswer>(std::string_view json);

// The "error" member of an error answer; empty when the text is not an object
// with a text member of that name.
std::string errorCodeOf(std::string_view body);

}  // namespace pontis::api
