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
  std::string Token;
};

// The argument of "AUTH_FAIL".
struct AuthFail {
  int64_t Code = 0;
  std::string Message;
};

// Sent as "CONSUMER".
struct RegisterConsumer {
  std::string Name;
  std::string ID;          // omitted when empty
  std::string ConsumerID;  // omitted when empty
};

struct RetryPolicy {
  int64_t MaxAttempts = 0;  // omitted when 0
  std::string Delay;        // omitted when empty
  std::string Backoff;      // omitted when empty
};

// Sent as "SUBSCRIBE".
struct SubscribeReq {
  std::string Event;
  std::string Producer;
  std::string Consumer;
  std::string Scope;       // the rest omitted when empty
  bool Durable = false;
  bool Ack = false;
  bool ManualAck = false;
  std::string AckTimeout;
  std::optional<RetryPolicy> Retry;
  std::string Mode;
  std::string Group;
  std::string ConsumerID;
};

// End-to-end encryption header of a consumed message (carried, never opened).
struct Enc {
  int64_t V = 0;
  std::string Alg;
  std::string Epk;
  std::string IV;
  std::string Kid;
};

// The argument of "CONSUME-<producer>-<event>".
struct ConsumedMessage {
  std::string Event;
  std::string Message;  // raw JSON of the producer's payload ("null" when absent)
  std::string From;
  std::string To;       // omitted when empty
  std::optional<Enc> Encryption;  // "enc", omitted when absent
  std::string MsgID;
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

template <> core::Result<AuthenticationReq> decode<AuthenticationReq>(std::string_view json);
template <> core::Result<AuthFail> decode<AuthFail>(std::string_view json);
template <> core::Result<RegisterConsumer> decode<RegisterConsumer>(std::string_view json);
template <> core::Result<SubscribeReq> decode<SubscribeReq>(std::string_view json);
template <> core::Result<ConsumedMessage> decode<ConsumedMessage>(std::string_view json);

}  // namespace pontis::mq
