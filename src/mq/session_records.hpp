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
  std::string Ticket;
  std::string Role;
  std::string SessionID;
};

struct RemoteTicketReq {
  std::string SessionID;
  std::string MachineID;  // omitted when empty
  std::string Role;
};

struct RemoteTicket {
  std::string SessionID;
  std::string Ticket;
  int64_t ExpiresIn = 0;
};

struct RemoteFrame {
  std::string SessionID;
  std::string Frame;    // JPEG, standard base64 with padding
  int64_t Monitor = 0;  // omitted when 0
};

struct MouseInput {
  std::string SessionID;
  int64_t X = 0;
  int64_t Y = 0;
  std::string Button;   // omitted when empty
  std::string Type;
  int64_t Delta = 0;    // omitted when 0
  int64_t Monitor = 0;  // omitted when 0
  int64_t FrameW = 0;   // omitted when 0
};

struct KeyInput {
  std::string SessionID;
  std::string Key;
  std::string Type;
  std::string Code;  // omitted when empty
};

struct RemoteSAS {
  std::string SessionID;
};

struct RemoteControl {
  std::string SessionID;
  std::string Action;
};

struct RemoteSetMonitor {
  std::string SessionID;
  int64_t Monitor = 0;
};

struct RemoteSetMaxWidth {
  std::string SessionID;
  int64_t MaxWidth = 0;
  bool Auto = false;
};

struct RemoteSetVideo {
  std::string SessionID;
  std::string Mode;
};

struct RtcOffer {
  std::string SessionID;
  std::string SDP;
};

struct RtcAnswer {
  std::string SessionID;
  std::string SDP;
};

struct RtcIce {
  std::string SessionID;
  std::string Candidate;  // JSON text of one RTCIceCandidateInit
};

struct AiStep {
  std::string SessionID;
  int64_t Seq = 0;
  std::string Description;
  bool Gated = false;   // omitted when false
  bool Done = false;    // omitted when false
  std::string Text;     // omitted when empty
  std::string Error;    // omitted when empty
};

// The smaller records of single events.
struct AuthError {  // "auth_error"
  std::string Message;
};
struct ViewerPing {  // "viewer.ping"
  std::string SessionID;
};
struct ViewerHello {  // "viewer.hello"
  std::string SessionID;
  bool CursorEcho = false;
  bool BinaryFrames = false;
};
struct SealedRecord {  // the "sealed" member of "input.secret"
  std::string Epk;
  std::string IV;
  std::string CT;
};
struct InputSecret {  // "input.secret"
  std::string SessionID;
  SealedRecord Sealed;
};
// Sent by the worker; encoded as maps (members in ascending key order).
struct WorkerReady {  // "worker.ready"
  std::string SessionID;
};
struct CursorEcho {  // "cursor.echo"
  std::string SessionID;
  bool Enabled = true;
};
struct SasError {  // "sas_error"
  std::string SessionID;
  std::string Message;
};

// One message of the WebRTC "input" data channel.
struct InputMessage {
  std::string Kind;  // "mouse", "keyboard" or "sas"
  std::optional<MouseInput> Mouse;  // omitted when absent
  std::optional<KeyInput> Key;      // omitted when absent
};

std::string encode(const RemoteAuth& r);
std::string encode(const RemoteTicketReq& r);
std::string encode(const RemoteTicket& r);
std::string encode(const RemoteFrame& r);
std::string encode(const MouseInput& r);
std::string encode(const KeyInput& r);
std::string encode(const RemoteSAS& r);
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

template <> core::Result<RemoteAuth> decode<RemoteAuth>(std::string_view json);
template <> core::Result<RemoteTicketReq> decode<RemoteTicketReq>(std::string_view json);
template <> core::Result<RemoteTicket> decode<RemoteTicket>(std::string_view json);
template <> core::Result<RemoteFrame> decode<RemoteFrame>(std::string_view json);
template <> core::Result<MouseInput> decode<MouseInput>(std::string_view json);
template <> core::Result<KeyInput> decode<KeyInput>(std::string_view json);
template <> core::Result<RemoteSAS> decode<RemoteSAS>(std::string_view json);
template <> core::Result<RemoteControl> decode<RemoteControl>(std::string_view json);
template <> core::Result<RemoteSetMonitor> decode<RemoteSetMonitor>(std::string_view json);
template <> core::Result<RemoteSetMaxWidth> decode<RemoteSetMaxWidth>(std::string_view json);
template <> core::Result<RemoteSetVideo> decode<RemoteSetVideo>(std::string_view json);
template <> core::Result<RtcOffer> decode<RtcOffer>(std::string_view json);
template <> core::Result<RtcAnswer> decode<RtcAnswer>(std::string_view json);
template <> core::Result<RtcIce> decode<RtcIce>(std::string_view json);
template <> core::Result<AiStep> decode<AiStep>(std::string_view json);
template <> core::Result<AuthError> decode<AuthError>(std::string_view json);
template <> core::Result<ViewerPing> decode<ViewerPing>(std::string_view json);
template <> core::Result<ViewerHello> decode<ViewerHello>(std::string_view json);
template <> core::Result<InputSecret> decode<InputSecret>(std::string_view json);
template <> core::Result<WorkerReady> decode<WorkerReady>(std::string_view json);
template <> core::Result<CursorEcho> decode<CursorEcho>(std::string_view json);
template <> core::Result<SasError> decode<SasError>(std::string_view json);
template <> core::Result<InputMessage> decode<InputMessage>(std::string_view json);

// The 8-byte header in front of every binary frame.
inline constexpr size_t kFrameHeaderSize = 8;
inline constexpr uint8_t kFrameMagic = 0x54;
inline constexpr uint8_t kFrameVersion = 0x01;

struct FrameHeader {
  uint32_t Seq = 0;
  uint8_t Display = 0;  // low 8 bits of the display id
};

std::array<uint8_t, kFrameHeaderSize> encode_frame_header(uint32_t seq, int64_t display);
// Header and image in one buffer, ready to send.
std::string build_binary_frame(uint32_t seq, int64_t display, std::string_view jpeg);
// The header of a binary frame; nothing when it is too short or not ours.
std::optional<FrameHeader> parse_frame_header(std::string_view frame);

}  // namespace pontis::mq
