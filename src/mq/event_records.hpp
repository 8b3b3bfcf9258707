// Records of the remote-session events (namespace "/remote"), the ticket
// records of the root namespace, the WebRTC "input" channel message and the
// 8-byte header of a binary frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "mq/protocol_records.hpp"

namespace pontis::mq {

struct RemoteAuth {
  std::string ticket;
  std::string role;
  std::string sessionId;
};

struct RemoteTicketReq {
  std::string sessionId;
  std::string machineId;  // omitted when empty
  std::string role;
};

struct RemoteTicket {
  std::string sessionId;
  std::string ticket;
  int64_t expiresIn = 0;
};

struct RemoteFrame {
  std::string sessionId;
  std::string frame;    // JPEG, standard base64 with padding
  int64_t monitor = 0;  // omitted when 0
};

struct MouseInput {
  std::string sessionId;
  int64_t x = 0;
  int64_t y = 0;
  std::string button;  // omitted when empty
  std::string type;
  int64_t delta = 0;    // omitted when 0
  int64_t monitor = 0;  // omitted when 0
  int64_t frameW = 0;   // omitted when 0
};

struct KeyInput {
  std::string sessionId;
  std::string key;
  std::string type;
  std::string code;  // omitted when empty
};

struct RemoteSas {
  std::string sessionId;
};

struct RemoteControl {
  std::string sessionId;
  std::string action;
};

struct RemoteSetMonitor {
  std::string sessionId;
  int64_t monitor = 0;
};

struct RemoteSetMaxWidth {
  std::string sessionId;
  int64_t maxWidth = 0;
  bool autoWidth = false;
};

struct RemoteSetVideo {
  std::string sessionId;
  std::string mode;
};

struct RtcOffer {
  std::string sessionId;
  std::string sdp;
};

struct RtcAnswer {
  std::string sessionId;
  std::string sdp;
};

struct RtcIce {
  std::string sessionId;
  std::string candidate;  // JSON text of one RTCIceCandidateInit
};

struct AiStep {
  std::string sessionId;
  int64_t seq = 0;
  std::string description;
  bool gated = false;  // omitted when false
  bool done = false;   // omitted when false
  std::string text;    // omitted when empty
  std::string error;   // omitted when empty
};

// The smaller records of single events.
struct AuthError {  // "auth_error"
  std::string message;
};
struct ViewerPing {  // "viewer.ping"
  std::string sessionId;
};
struct ViewerHello {  // "viewer.hello"
  std::string sessionId;
  bool cursorEcho = false;
  bool binaryFrames = false;
};
struct SealedRecord {  // the "sealed" member of "input.secret"
  std::string epk;
  std::string iv;
  std::string ct;
};
struct InputSecret {  // "input.secret"
  std::string sessionId;
  SealedRecord sealed;
};
// Sent by the worker; encoded as maps (members in ascending key order).
struct WorkerReady {  // "worker.ready"
  std::string sessionId;
};
struct CursorEcho {  // "cursor.echo"
  std::string sessionId;
  bool enabled = true;
};
struct SasError {  // "sas_error"
  std::string sessionId;
  std::string message;
};

// One message of the WebRTC "input" data channel.
struct InputMessage {
  std::string kind;                 // "mouse", "keyboard" or "sas"
  std::optional<MouseInput> mouse;  // omitted when absent
  std::optional<KeyInput> key;      // omitted when absent
};

std::string encode(const RemoteAuth& r);
std::string encode(const RemoteTicketReq& r);
std::string encode(const RemoteTicket& r);
std::string encode(const RemoteFrame& r);
std::string encode(const MouseInput& r);
std::string encode(const KeyInput& r);
std::string encode(const RemoteSas& r);
std::string encode(const RemoteControl& r);
std::string encode(const RemoteSetMonitor& r);
std::string encode(const RemoteSetMaxWidth& r);
std::string encode(const RemoteSetVideo& r);
std::string encode(const RtcOffer& r);
std::string encode(const RtcAnswer& r);
std::string encode(const RtcIce& r);
std::string encode(const AiStep& r);
std::string encode(const AuthError& r);
std::string encode(const ViewerPing& r);
std::string encode(const ViewerHello& r);
std::string encode(const InputSecret& r);
std::string encode(const WorkerReady& r);
std::string encode(const CursorEcho& r);
std::string encode(const SasError& r);
std::string encode(const InputMessage& r);

template <>
core::Result<RemoteAuth> decode<RemoteAuth>(std::string_view json);
template <>
core::Result<RemoteTicketReq> decode<RemoteTicketReq>(std::string_view json);
template <>
core::Result<RemoteTicket> decode<RemoteTicket>(std::string_view json);
template <>
core::Result<RemoteFrame> decode<RemoteFrame>(std::string_view json);
template <>
core::Result<MouseInput> decode<MouseInput>(std::string_view json);
template <>
core::Result<KeyInput> decode<KeyInput>(std::string_view json);
template <>
core::Result<RemoteSas> decode<RemoteSas>(std::string_view json);
template <>
core::Result<RemoteControl> decode<RemoteControl>(std::string_view json);
template <>
core::Result<RemoteSetMonitor> decode<RemoteSetMonitor>(std::string_view json);
template <>
core::Result<RemoteSetMaxWidth> decode<RemoteSetMaxWidth>(std::string_view json);
template <>
core::Result<RemoteSetVideo> decode<RemoteSetVideo>(std::string_view json);
template <>
core::Result<RtcOffer> decode<RtcOffer>(std::string_view json);
template <>
core::Result<RtcAnswer> decode<RtcAnswer>(std::string_view json);
template <>
core::Result<RtcIce> decode<RtcIce>(std::string_view json);
template <>
core::Result<AiStep> decode<AiStep>(std::string_view json);
template <>
core::Result<AuthError> decode<AuthError>(std::string_view json);
template <>
core::Result<ViewerPing> decode<ViewerPing>(std::string_view json);
template <>
core::Result<ViewerHello> decode<ViewerHello>(std::string_view json);
template <>
core::Result<InputSecret> decode<InputSecret>(std::string_view json);
template <>
core::Result<WorkerReady> decode<WorkerReady>(std::string_view json);
template <>
core::Result<CursorEcho> decode<CursorEcho>(std::string_view json);
template <>
core::Result<SasError> decode<SasError>(std::string_view json);
template <>
core::Result<InputMessage> decode<InputMessage>(std::string_view json);

// The 8-byte header in front of every binary frame.
inline constexpr size_t kFrameHeaderSize = 8;
inline constexpr uint8_t kFrameMagic = 0x54;
inline constexpr uint8_t kFrameVersion = 0x01;

struct FrameHeader {
  uint32_t seq = 0;
  uint8_t display = 0;  // low 8 bits of the display id
};

std::array<uint8_t, kFrameHeaderSize> encodeFrameHeader(uint32_t seq, int64_t display);
// Header and image in one buffer, ready to send.
std::string buildBinaryFrame(uint32_t seq, int64_t display, std::string_view jpeg);
// The header of a binary frame; nothing when it is too short or not ours.
std::optional<FrameHeader> parseFrameHeader(std::string_view frame);

}  // namespace pontis::mq
