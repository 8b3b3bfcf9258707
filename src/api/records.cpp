#include "api/records.hpp"

#include "core/json.hpp"

namespace pontis::api {

namespace json = core::json;

template <>
core::Result<MineResp> decodeAnswer<MineResp>(std::string_view text) {
  return json::decode<MineResp>(text, [](json::ObjectReader& r, MineResp& v) {
    r.str("id", v.id).str("state", v.state).str("agent_token", v.agentToken).str("mq_server", v.mqServer);
    r.boolean("operator_online", v.operatorOnline);
  });
}

template <>
core::Result<AnonStatusResp> decodeAnswer<AnonStatusResp>(std::string_view text) {
  return json::decode<AnonStatusResp>(text, [](json::ObjectReader& r, AnonStatusResp& v) {
    r.str("id", v.id).str("state", v.state).str("agent_token", v.agentToken).str("mq_server", v.mqServer);
  });
}

template <>
core::Result<AccountSummary> decodeAnswer<AccountSummary>(std::string_view text) {
  return json::decode<AccountSummary>(text, [](json::ObjectReader& r, AccountSummary& v) {
    r.str("email", v.email).str("plan", v.plan).f64("gas_balance", v.gasBalance);
    r.str("ai_terms_version", v.aiTermsVersion);
  });
}

template <>
core::Result<SupportRequestAnswer> decodeAnswer<SupportRequestAnswer>(std::string_view text) {
  return json::decode<SupportRequestAnswer>(text, [](json::ObjectReader& r, SupportRequestAnswer& v) {
    r.str("id", v.id).str("pin", v.pin).str("expires_at", v.expiresAt).boolean("invited", v.invited);
  });
}

template <>
core::Result<AnonSupportRequestAnswer> decodeAnswer<AnonSupportRequestAnswer>(std::string_view text) {
  return json::decode<AnonSupportRequestAnswer>(text, [](json::ObjectReader& r, AnonSupportRequestAnswer& v) {
    r.str("id", v.id).str("token", v.token).str("expires_at", v.expiresAt).boolean("invited", v.invited);
  });
}

template <>
core::Result<StandingPinAnswer> decodeAnswer<StandingPinAnswer>(std::string_view text) {
  return json::decode<StandingPinAnswer>(
      text, [](json::ObjectReader& r, StandingPinAnswer& v) { r.str("pin", v.pin).str("expires_at", v.expiresAt); });
}

template <>
core::Result<ConsentAnswer> decodeAnswer<ConsentAnswer>(std::string_view text) {
  return json::decode<ConsentAnswer>(text, [](json::ObjectReader& r, ConsentAnswer& v) {
    r.str("agent_token", v.agentToken).str("mq_server", v.mqServer).str("session_id", v.sessionId);
  });
}

template <>
core::Result<DeviceRegistrationAnswer> decodeAnswer<DeviceRegistrationAnswer>(std::string_view text) {
  return json::decode<DeviceRegistrationAnswer>(text, [](json::ObjectReader& r, DeviceRegistrationAnswer& v) {
    r.str("device_token", v.deviceToken).str("realm", v.realm).str("mq", v.mq);
    r.str("public_id", v.publicId).str("device_id", v.deviceId);
  });
}

template <>
core::Result<ProvisionResponse> decodeAnswer<ProvisionResponse>(std::string_view text) {
  return json::decode<ProvisionResponse>(text, [](json::ObjectReader& r, ProvisionResponse& v) {
    r.str("device_token", v.deviceToken).str("realm", v.realm).str("mq", v.mq);
    r.str("public_id", v.publicId).str("device_id", v.deviceId).str("token_status", v.tokenStatus);
  });
}

template <>
core::Result<AcceptAnswer> decodeAnswer<AcceptAnswer>(std::string_view text) {
  return json::decode<AcceptAnswer>(text,
                                    [](json::ObjectReader& r, AcceptAnswer& v) { r.str("agent_token", v.agentToken); });
}

std::string errorCodeOf(std::string_view body) {
  struct ErrorAnswer {
    std::string error;
  };
  auto v = json::decode<ErrorAnswer>(body, [](json::ObjectReader& r, ErrorAnswer& a) { r.str("error", a.error); });
  return v ? v->error : std::string();
}

}  // namespace pontis::api
