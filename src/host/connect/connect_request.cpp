/*
 * Converts connect requests between JSON text and the ConnectRequest struct, and tests whether a
 * delivered queue event is a connect request for this device. Decoding reads every field by name.
 * Encoding writes the core fields directly and writes alg, key_id, nonce, issued_at and sig with
 * the writer's optional-field calls. isConnectFor unwraps the delivery envelope before it decodes
 * the inner message.
 */
#include "host/connect/connect_request.hpp"

#include "core/json.hpp"
#include "mq/protocol_records.hpp"

namespace pontis::host {

namespace json = core::json;

core::Result<ConnectRequest> decodeConnectRequest(std::string_view text) {
  return json::decode<ConnectRequest>(text, [](json::ObjectReader& r, ConnectRequest& v) {
    r.str("type", v.type).str("session_id", v.sessionId).str("target_id", v.targetId).str("from", v.from);
    r.str("operator", v.operatorName).boolean("claim", v.claim).boolean("owner", v.owner);
    r.boolean("audio", v.audio).str("password", v.password).boolean("support", v.support);
    r.boolean("ai_exec", v.aiExec).str("alg", v.alg).str("key_id", v.keyId).str("nonce", v.nonce);
    r.i64("issued_at", v.issuedAt).str("sig", v.sig);
  });
}

std::string encodeConnectRequest(const ConnectRequest& r) {
  return json::ObjectWriter()
      .str("type", r.type)
      .str("session_id", r.sessionId)
      .str("target_id", r.targetId)
      .str("from", r.from)
      .str("operator", r.operatorName)
      .boolean("claim", r.claim)
      .boolean("owner", r.owner)
      .boolean("audio", r.audio)
      .str("password", r.password)
      .boolean("support", r.support)
      .boolean("ai_exec", r.aiExec)
      .strOpt("alg", r.alg)
      .strOpt("key_id", r.keyId)
      .strOpt("nonce", r.nonce)
      .i64Opt("issued_at", r.issuedAt)
      .strOpt("sig", r.sig)
      .text();
}

// Any decode failure, of the envelope or of the inner message, answers false. A malformed delivery
// therefore never counts as superseding the request being handled.
bool isConnectFor(std::string_view rawDelivery, std::string_view machineUuid) {
  auto envelope = mq::decode<mq::ConsumedMessage>(rawDelivery);
  if (!envelope) return false;
  auto req = decodeConnectRequest(envelope->message);
  // Both the type and the target must match. A non-connect message, or a connect request for
  // another device in the realm, answers false.
  return req && req->type == "connect" && req->targetId == machineUuid;
}

}  // namespace pontis::host
