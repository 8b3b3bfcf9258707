// The message-queue server's own records: authentication, consumer
// registration, subscriptions and the envelope of a consumed message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace pontis::mq {

// Sent as "AUTHENTICATION".
struct AuthenticationReq {
  std::string token;
};

// The argument of "AUTH_FAIL".
struct AuthFail {
  int64_t code = 0;
  std::string message;
};

// Sent as "CONSUMER".
struct RegisterConsumer {
  std::string name;
  std::string id;          // omitted when empty
  std::string consumerId;  // omitted when empty
};

struct RetryPolicy {
  int64_t maxAttempts = 0;  // omitted when 0
  std::string delay;        // omitted when empty
  std::string backoff;      // omitted when empty
};

// Sent as "SUBSCRIBE".
struct SubscribeReq {
  std::string event;
  std::string producer;
  std::string consumer;
  std::string scope;  // the rest omitted when empty
  bool durable = false;
  bool ack = false;
  bool manualAck = false;
  std::string ackTimeout;
  std::optional<RetryPolicy> retry;
  std::string mode;
  std::string group;
  std::string consumerId;
};

// End-to-end encryption header of a consumed message (carried, never opened).
struct Enc {
  int64_t v = 0;
  std::string alg;
  std::string epk;
  std::string iv;
  std::string kid;
};

// The argument of "CONSUME-<producer>-<event>".
struct ConsumedMessage {
  std::string event;
  std::string message;  // raw JSON of the producer's payload ("null" when absent)
  std::string from;
  std::string to;                 // omitted when empty
  std::optional<Enc> encryption;  // "enc", omitted when absent
  std::string msgId;
};

std::string encode(const AuthenticationReq& r);
std::string encode(const AuthFail& r);
std::string encode(const RegisterConsumer& r);
std::string encode(const RetryPolicy& r);
std::string encode(const SubscribeReq& r);
std::string encode(const Enc& r);
std::string encode(const ConsumedMessage& r);

// Lenient decoding: unknown members ignored, missing ones zero; a member of
// the wrong kind or text that is not a JSON object fails.
template <typename T>
core::Result<T> decode(std::string_view json);

template <>
core::Result<AuthenticationReq> decode<AuthenticationReq>(std::string_view json);
template <>
core::Result<AuthFail> decode<AuthFail>(std::string_view json);
template <>
core::Result<RegisterConsumer> decode<RegisterConsumer>(std::string_view json);
template <>
core::Result<SubscribeReq> decode<SubscribeReq>(std::string_view json);
template <>
core::Result<ConsumedMessage> decode<ConsumedMessage>(std::string_view json);

}  // namespace pontis::mq
