#include "mq/protocol_records.hpp"

#include "core/json.hpp"
#include "core/raw_json.hpp"

namespace pontis::mq {
namespace {

using core::json::ObjectReader;
using core::json::ObjectWriter;

void writeRetry(ObjectWriter& w, const RetryPolicy& r) {
  w.i64Opt("max_attempts", r.maxAttempts).strOpt("delay", r.delay).strOpt("backoff", r.backoff);
}

void readRetry(ObjectReader& r, RetryPolicy& p) {
  r.i64("max_attempts", p.maxAttempts).str("delay", p.delay).str("backoff", p.backoff);
}

void readEnc(ObjectReader& r, Enc& e) {
  r.i64("v", e.v).str("alg", e.alg).str("epk", e.epk).str("iv", e.iv).str("kid", e.kid);
}

}  // namespace

std::string encode(const AuthenticationReq& r) { return ObjectWriter().str("token", r.token).text(); }

std::string encode(const AuthFail& r) { return ObjectWriter().i64("code", r.code).str("message", r.message).text(); }

std::string encode(const RegisterConsumer& r) {
  return ObjectWriter().str("name", r.name).strOpt("id", r.id).strOpt("consumer_id", r.consumerId).text();
}

std::string encode(const RetryPolicy& r) {
  ObjectWriter w;
  writeRetry(w, r);
  return std::move(w).text();
}

std::string encode(const SubscribeReq& r) {
  ObjectWriter w;
  w.str("event", r.event).str("producer", r.producer).str("consumer", r.consumer);
  w.strOpt("scope", r.scope).boolOpt("durable", r.durable).boolOpt("ack", r.ack);
  w.boolOpt("manual_ack", r.manualAck).strOpt("ack_timeout", r.ackTimeout);
  if (r.retry) w.raw("retry", encode(*r.retry));
  w.strOpt("mode", r.mode).strOpt("group", r.group).strOpt("consumer_id", r.consumerId);
  return std::move(w).text();
}

std::string encode(const Enc& r) {
  return ObjectWriter().i64("v", r.v).str("alg", r.alg).str("epk", r.epk).str("iv", r.iv).str("kid", r.kid).text();
}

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
  return core::json::decode<AuthenticationReq>(json,
                                               [](ObjectReader& r, AuthenticationReq& v) { r.str("token", v.token); });
}

template <>
core::Result<AuthFail> decode<AuthFail>(std::string_view json) {
  return core::json::decode<AuthFail>(
      json, [](ObjectReader& r, AuthFail& v) { r.i64("code", v.code).str("message", v.message); });
}

template <>
core::Result<RegisterConsumer> decode<RegisterConsumer>(std::string_view json) {
  return core::json::decode<RegisterConsumer>(json, [](ObjectReader& r, RegisterConsumer& v) {
    r.str("name", v.name).str("id", v.id).str("consumer_id", v.consumerId);
  });
}

template <>
core::Result<SubscribeReq> decode<SubscribeReq>(std::string_view json) {
  return core::json::decode<SubscribeReq>(json, [](ObjectReader& r, SubscribeReq& v) {
    r.str("event", v.event).str("producer", v.producer).str("consumer", v.consumer).str("scope", v.scope);
    r.boolean("durable", v.durable).boolean("ack", v.ack).boolean("manual_ack", v.manualAck);
    r.str("ack_timeout", v.ackTimeout);
    if (r.has("retry")) {
      v.retry.emplace();
      r.object("retry", [&](ObjectReader& rr) { readRetry(rr, *v.retry); });
    }
    r.str("mode", v.mode).str("group", v.group).str("consumer_id", v.consumerId);
  });
}

template <>
core::Result<ConsumedMessage> decode<ConsumedMessage>(std::string_view json) {
  auto out = core::json::decode<ConsumedMessage>(json, [](ObjectReader& r, ConsumedMessage& v) {
    r.str("event", v.event).raw("message", v.message).str("from", v.from).str("to", v.to);
    if (r.has("enc")) {
      v.encryption.emplace();
      r.object("enc", [&](ObjectReader& rr) { readEnc(rr, *v.encryption); });
    }
    r.str("msgId", v.msgId);
  });
  // The payload keeps its exact bytes: receivers may verify signatures over it.
  if (out && !out->message.empty()) {
    if (auto raw = core::objectMember(json, "message")) out->message = std::string(*raw);
  }
  return out;
}

}  // namespace pontis::mq
