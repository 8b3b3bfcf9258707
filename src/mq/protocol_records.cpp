#include "mq/protocol_records.hpp"

#include "core/json.hpp"
#include "core/raw_json.hpp"

namespace pontis::mq {
namespace {

using core::json::ObjectReader;
using core::json::ObjectWriter;

void write_retry(ObjectWriter& w, const RetryPolicy& r) {
  w.i64_opt("max_attempts", r.MaxAttempts).str_opt("delay", r.Delay).str_opt("backoff", r.Backoff);
}

void read_retry(ObjectReader& r, RetryPolicy& p) {
  r.i64("max_attempts", p.MaxAttempts).str("delay", p.Delay).str("backoff", p.Backoff);
}

void read_enc(ObjectReader& r, Enc& e) {
  r.i64("v", e.V).str("alg", e.Alg).str("epk", e.Epk).str("iv", e.IV).str("kid", e.Kid);
}

}  // namespace

std::string encode(const AuthenticationReq& r) { return ObjectWriter().str("token", r.Token).text(); }

std::string encode(const AuthFail& r) { return ObjectWriter().i64("code", r.Code).str("message", r.Message).text(); }

std::string encode(const RegisterConsumer& r) {
  return ObjectWriter().str("name", r.Name).str_opt("id", r.ID).str_opt("consumer_id", r.ConsumerID).text();
}

std::string encode(const RetryPolicy& r) {
  ObjectWriter w;
  write_retry(w, r);
  return std::move(w).text();
}

std::string encode(const SubscribeReq& r) {
  ObjectWriter w;
  w.str("event", r.Event).str("producer", r.Producer).str("consumer", r.Consumer);
  w.str_opt("scope", r.Scope).bool_opt("durable", r.Durable).bool_opt("ack", r.Ack);
  w.bool_opt("manual_ack", r.ManualAck).str_opt("ack_timeout", r.AckTimeout);
  if (r.Retry) w.raw("retry", encode(*r.Retry));
  w.str_opt("mode", r.Mode).str_opt("group", r.Group).str_opt("consumer_id", r.ConsumerID);
  return std::move(w).text();
}

std::string encode(const Enc& r) {
  return ObjectWriter().i64("v", r.V).str("alg", r.Alg).str("epk", r.Epk).str("iv", r.IV).str("kid", r.Kid).text();
}

std::string encode(const ConsumedMessage& r) {
  ObjectWriter w;
  w.str("event", r.Event).raw("message", r.Message.empty() ? "null" : r.Message).str("from", r.From);
  w.str_opt("to", r.To);
  if (r.Encryption) w.raw("enc", encode(*r.Encryption));
  w.str("msgId", r.MsgID);
  return std::move(w).text();
}

template <>
core::Result<AuthenticationReq> decode<AuthenticationReq>(std::string_view json) {
  return core::json::decode<AuthenticationReq>(json, [](ObjectReader& r, AuthenticationReq& v) { r.str("token", v.Token); });
}

template <>
core::Result<AuthFail> decode<AuthFail>(std::string_view json) {
  return core::json::decode<AuthFail>(json, [](ObjectReader& r, AuthFail& v) {
    r.i64("code", v.Code).str("message", v.Message);
  });
}

template <>
core::Result<RegisterConsumer> decode<RegisterConsumer>(std::string_view json) {
  return core::json::decode<RegisterConsumer>(json, [](ObjectReader& r, RegisterConsumer& v) {
    r.str("name", v.Name).str("id", v.ID).str("consumer_id", v.ConsumerID);
  });
}

template <>
core::Result<SubscribeReq> decode<SubscribeReq>(std::string_view json) {
  return core::json::decode<SubscribeReq>(json, [](ObjectReader& r, SubscribeReq& v) {
    r.str("event", v.Event).str("producer", v.Producer).str("consumer", v.Consumer).str("scope", v.Scope);
    r.boolean("durable", v.Durable).boolean("ack", v.Ack).boolean("manual_ack", v.ManualAck);
    r.str("ack_timeout", v.AckTimeout);
    if (r.has("retry")) {
      v.Retry.emplace();
      r.object("retry", [&](ObjectReader& rr) { read_retry(rr, *v.Retry); });
    }
    r.str("mode", v.Mode).str("group", v.Group).str("consumer_id", v.ConsumerID);
  });
}

template <>
core::Result<ConsumedMessage> decode<ConsumedMessage>(std::string_view json) {
  auto out = core::json::decode<ConsumedMessage>(json, [](ObjectReader& r, ConsumedMessage& v) {
    r.str("event", v.Event).raw("message", v.Message).str("from", v.From).str("to", v.To);
    if (r.has("enc")) {
      v.Encryption.emplace();
      r.object("enc", [&](ObjectReader& rr) { read_enc(rr, *v.Encryption); });
    }
    r.str("msgId", v.MsgID);
  });
  // The payload keeps its exact bytes: receivers may verify signatures over it.
  if (out && !out->Message.empty()) {
    if (auto raw = core::object_member(json, "message")) out->Message = std::string(*raw);
  }
  return out;
}

}  // namespace pontis::mq
