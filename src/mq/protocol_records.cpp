/*
 * Converts the queue's control records to JSON and back: authentication, consumer registration,
 * subscription, delivered messages and their encryption envelope. Flat records go through one
 * shared key table per type. SubscribeReq and ConsumedMessage are assembled by hand so that their
 * nested objects land at fixed places among the flat members. Decoding a delivered message also
 * restores the payload's exact bytes from the input text.
 */
#include "mq/protocol_records.hpp"

#include "core/json_fields.hpp"
#include "core/raw_json.hpp"

namespace pontis::mq {
namespace {

using core::json::Field;
using core::json::kOmitEmpty;
using core::json::ObjectReader;
using core::json::ObjectWriter;

constexpr Field<AuthenticationReq> kAuthenticationReqFields[] = {{"token", &AuthenticationReq::token}};

constexpr Field<AuthFail> kAuthFailFields[] = {
    {"code", &AuthFail::code},
    {"message", &AuthFail::message},
};

constexpr Field<RegisterConsumer> kRegisterConsumerFields[] = {
    {"name", &RegisterConsumer::name},
    {"id", &RegisterConsumer::id, kOmitEmpty},
    {"consumer_id", &RegisterConsumer::consumerId, kOmitEmpty},
};

// Every policy member carries kOmitEmpty, so a policy whose members are all zero or empty writes
// none of them.
constexpr Field<RetryPolicy> kRetryPolicyFields[] = {
    {"max_attempts", &RetryPolicy::maxAttempts, kOmitEmpty},
    {"delay", &RetryPolicy::delay, kOmitEmpty},
    {"backoff", &RetryPolicy::backoff, kOmitEmpty},
};

// The members before and after the nested "retry".
constexpr Field<SubscribeReq> kSubscribeHeadFields[] = {
    {"event", &SubscribeReq::event},
    {"producer", &SubscribeReq::producer},
    {"consumer", &SubscribeReq::consumer},
    {"scope", &SubscribeReq::scope, kOmitEmpty},
    {"durable", &SubscribeReq::durable, kOmitEmpty},
    {"ack", &SubscribeReq::ack, kOmitEmpty},
    {"manual_ack", &SubscribeReq::manualAck, kOmitEmpty},
    {"ack_timeout", &SubscribeReq::ackTimeout, kOmitEmpty},
};
// Kept apart from the head table so that encode and decode can place the nested retry object
// between ack_timeout and mode.
constexpr Field<SubscribeReq> kSubscribeTailFields[] = {
    {"mode", &SubscribeReq::mode, kOmitEmpty},
    {"group", &SubscribeReq::group, kOmitEmpty},
    {"consumer_id", &SubscribeReq::consumerId, kOmitEmpty},
};

// No member has an omit flag, so all five envelope keys are always written, even when empty.
constexpr Field<Enc> kEncFields[] = {
    {"v", &Enc::v}, {"alg", &Enc::alg}, {"epk", &Enc::epk}, {"iv", &Enc::iv}, {"kid", &Enc::kid},
};

}  // namespace

std::string encode(const AuthenticationReq& r) {
  return core::json::encodeFields<AuthenticationReq>(r, kAuthenticationReqFields);
}

std::string encode(const AuthFail& r) { return core::json::encodeFields<AuthFail>(r, kAuthFailFields); }

std::string encode(const RegisterConsumer& r) {
  return core::json::encodeFields<RegisterConsumer>(r, kRegisterConsumerFields);
}

std::string encode(const RetryPolicy& r) { return core::json::encodeFields<RetryPolicy>(r, kRetryPolicyFields); }

// Writes the head members, then retry only when it is set, then the tail members, which fixes the
// key order as event through ack_timeout, then retry, mode, group, consumer_id.
std::string encode(const SubscribeReq& r) {
  ObjectWriter w;
  core::json::writeFields<SubscribeReq>(w, r, kSubscribeHeadFields);
  if (r.retry) w.raw("retry", encode(*r.retry));
  core::json::writeFields<SubscribeReq>(w, r, kSubscribeTailFields);
  return std::move(w).text();
}

std::string encode(const Enc& r) { return core::json::encodeFields<Enc>(r, kEncFields); }

// An empty message is written as the JSON literal null, because raw puts the text in as is and the
// output must stay valid JSON when there is no payload; the member encryption goes out under the
// key enc, and only when it is set.
std::string encode(const ConsumedMessage& r) {
  ObjectWriter w;
  w.str("event", r.event).raw("message", r.message.empty() ? "null" : r.message).str("from", r.from);
  w.strOpt("to", r.to);
  if (r.encryption) w.raw("enc", encode(*r.encryption));
  w.str("msgId", r.msgId);
  return std::move(w).text();
}

template <>
core::Result<AuthenticationReq> decode<AuthenticationReq>(std::string_view json) {
  return core::json::decodeFields<AuthenticationReq>(json, kAuthenticationReqFields);
}

template <>
core::Result<AuthFail> decode<AuthFail>(std::string_view json) {
  return core::json::decodeFields<AuthFail>(json, kAuthFailFields);
}

template <>
core::Result<RegisterConsumer> decode<RegisterConsumer>(std::string_view json) {
  return core::json::decodeFields<RegisterConsumer>(json, kRegisterConsumerFields);
}

// Mirrors encode: head members, then retry only when its key exists, then tail members; an absent
// retry stays empty.
template <>
core::Result<SubscribeReq> decode<SubscribeReq>(std::string_view json) {
  return core::json::decode<SubscribeReq>(json, [](ObjectReader& r, SubscribeReq& v) {
    core::json::readFields<SubscribeReq>(r, v, kSubscribeHeadFields);
    if (r.has("retry")) {
      v.retry.emplace();
      r.object("retry",
               [&](ObjectReader& rr) { core::json::readFields<RetryPolicy>(rr, *v.retry, kRetryPolicyFields); });
    }
    core::json::readFields<SubscribeReq>(r, v, kSubscribeTailFields);
  });
}

template <>
core::Result<ConsumedMessage> decode<ConsumedMessage>(std::string_view json) {
  // Reads the members in the order encode writes them; enc is emplaced only when the key is
  // present.
  auto out = core::json::decode<ConsumedMessage>(json, [](ObjectReader& r, ConsumedMessage& v) {
    r.str("event", v.event).raw("message", v.message).str("from", v.from).str("to", v.to);
    if (r.has("enc")) {
      v.encryption.emplace();
      r.object("enc", [&](ObjectReader& rr) { core::json::readFields<Enc>(rr, *v.encryption, kEncFields); });
    }
    r.str("msgId", v.msgId);
  });
  // The payload keeps its exact bytes: receivers may verify signatures over it.
  if (out && !out->message.empty()) {
    // Replaces the decoded payload with the untouched slice of the input under message; skipped
    // when decoding failed or the payload came back empty.
    if (auto raw = core::objectMember(json, "message")) out->message = std::string(*raw);
  }
  return out;
}

}  // namespace pontis::mq
