/*
 * Turns the service's JSON answers into the record structs declared in records.hpp. Each record
 * type is paired with a constexpr table that maps wire member names to member pointers. Each
 * decodeAnswer specialization hands its own table to json::decodeFields, so a record can only gain
 * a decoded member through a row in its table. errorCodeOf uses the same mechanism with a private
 * one-member record to read the "error" text of a failed call's body.
 */
#include "api/records.hpp"

#include "core/json_fields.hpp"

namespace pontis::api {
namespace {

namespace json = core::json;
using json::Field;

// The left side is the snake_case name on the wire and the right side is the struct member it
// fills. A member added to MineResp but not listed here is never set by decoding and keeps its
// default.
constexpr Field<MineResp> kMineRespFields[] = {
    {"id", &MineResp::id},
    {"state", &MineResp::state},
    {"agent_token", &MineResp::agentToken},
    {"mq_server", &MineResp::mqServer},
    {"operator_online", &MineResp::operatorOnline},
};
// This is the MineResp table without "operator_online", because the anonymous status answer is
// read through AnonStatusResp, which has no such member.
constexpr Field<AnonStatusResp> kAnonStatusRespFields[] = {
    {"id", &AnonStatusResp::id},
    {"state", &AnonStatusResp::state},
    {"agent_token", &AnonStatusResp::agentToken},
    {"mq_server", &AnonStatusResp::mqServer},
};
// "gas_balance" lands in a double, so the decode must accept a JSON number for it.
constexpr Field<AccountSummary> kAccountSummaryFields[] = {
    {"email", &AccountSummary::email},
    {"plan", &AccountSummary::plan},
    {"gas_balance", &AccountSummary::gasBalance},
    {"ai_terms_version", &AccountSummary::aiTermsVersion},
};
constexpr Field<SupportRequestAnswer> kSupportRequestAnswerFields[] = {
    {"id", &SupportRequestAnswer::id},
    {"pin", &SupportRequestAnswer::pin},
    {"expires_at", &SupportRequestAnswer::expiresAt},
    {"invited", &SupportRequestAnswer::invited},
};
constexpr Field<AnonSupportRequestAnswer> kAnonSupportRequestAnswerFields[] = {
    {"id", &AnonSupportRequestAnswer::id},
    {"token", &AnonSupportRequestAnswer::token},
    {"expires_at", &AnonSupportRequestAnswer::expiresAt},
    {"invited", &AnonSupportRequestAnswer::invited},
};
constexpr Field<StandingPinAnswer> kStandingPinAnswerFields[] = {
    {"pin", &StandingPinAnswer::pin},
    {"expires_at", &StandingPinAnswer::expiresAt},
};
constexpr Field<ConsentAnswer> kConsentAnswerFields[] = {
    {"agent_token", &ConsentAnswer::agentToken},
    {"mq_server", &ConsentAnswer::mqServer},
    {"session_id", &ConsentAnswer::sessionId},
};
// These rows are the first five rows of kProvisionResponseFields; a wire name changed in one table
// must also be changed in the other.
constexpr Field<DeviceRegistrationAnswer> kDeviceRegistrationAnswerFields[] = {
    {"device_token", &DeviceRegistrationAnswer::deviceToken},
    {"realm", &DeviceRegistrationAnswer::realm},
    {"mq", &DeviceRegistrationAnswer::mq},
    {"public_id", &DeviceRegistrationAnswer::publicId},
    {"device_id", &DeviceRegistrationAnswer::deviceId},
};
// This is the registration table plus "token_status".
constexpr Field<ProvisionResponse> kProvisionResponseFields[] = {
    {"device_token", &ProvisionResponse::deviceToken},
    {"realm", &ProvisionResponse::realm},
    {"mq", &ProvisionResponse::mq},
    {"public_id", &ProvisionResponse::publicId},
    {"device_id", &ProvisionResponse::deviceId},
    {"token_status", &ProvisionResponse::tokenStatus},
};
// Only "agent_token" is read from an accept answer; any other member in that answer is not mapped
// to anything.
constexpr Field<AcceptAnswer> kAcceptAnswerFields[] = {
    {"agent_token", &AcceptAnswer::agentToken},
};

// ErrorAnswer is a local record that exists only so errorCodeOf can reuse decodeFields; it has no
// decodeAnswer specialization.
struct ErrorAnswer {
  std::string error;
};
constexpr Field<ErrorAnswer> kErrorAnswerFields[] = {{"error", &ErrorAnswer::error}};

}  // namespace

// Each specialization must match one declared in records.hpp. The primary template is declared but
// never defined, so decodeAnswer of any other type compiles but fails at link time.
template <>
core::Result<MineResp> decodeAnswer<MineResp>(std::string_view text) {
  return json::decodeFields<MineResp>(text, kMineRespFields);
}

template <>
core::Result<AnonStatusResp> decodeAnswer<AnonStatusResp>(std::string_view text) {
  return json::decodeFields<AnonStatusResp>(text, kAnonStatusRespFields);
}

template <>
core::Result<AccountSummary> decodeAnswer<AccountSummary>(std::string_view text) {
  return json::decodeFields<AccountSummary>(text, kAccountSummaryFields);
}

template <>
core::Result<SupportRequestAnswer> decodeAnswer<SupportRequestAnswer>(std::string_view text) {
  return json::decodeFields<SupportRequestAnswer>(text, kSupportRequestAnswerFields);
}

template <>
core::Result<AnonSupportRequestAnswer> decodeAnswer<AnonSupportRequestAnswer>(std::string_view text) {
  return json::decodeFields<AnonSupportRequestAnswer>(text, kAnonSupportRequestAnswerFields);
}

template <>
core::Result<StandingPinAnswer> decodeAnswer<StandingPinAnswer>(std::string_view text) {
  return json::decodeFields<StandingPinAnswer>(text, kStandingPinAnswerFields);
}

template <>
core::Result<ConsentAnswer> decodeAnswer<ConsentAnswer>(std::string_view text) {
  return json::decodeFields<ConsentAnswer>(text, kConsentAnswerFields);
}

template <>
core::Result<DeviceRegistrationAnswer> decodeAnswer<DeviceRegistrationAnswer>(std::string_view text) {
  return json::decodeFields<DeviceRegistrationAnswer>(text, kDeviceRegistrationAnswerFields);
}

template <>
core::Result<ProvisionResponse> decodeAnswer<ProvisionResponse>(std::string_view text) {
  return json::decodeFields<ProvisionResponse>(text, kProvisionResponseFields);
}

template <>
core::Result<AcceptAnswer> decodeAnswer<AcceptAnswer>(std::string_view text) {
  return json::decodeFields<AcceptAnswer>(text, kAcceptAnswerFields);
}

// For the body {"error":"quota_exceeded"} this returns "quota_exceeded". For a plain-text body
// such as "Bad Gateway" the decode fails and the result is "".
std::string errorCodeOf(std::string_view body) {
  auto v = json::decodeFields<ErrorAnswer>(body, kErrorAnswerFields);
  // A failed decode is not reported to the caller; it becomes the empty string, which apiError
  // receives as the code.
  return v ? v->error : std::string();
}

}  // namespace pontis::api
