/*
 * Turns the remote-session, ticket and input-channel records into JSON text and back, and builds
 * and reads the fixed header that goes in front of binary frames. Each flat record has one table
 * binding JSON keys to members, and both its encode and its decode specialisation use that same
 * table, so a key added to a table is written and read alike. InputSecret and InputMessage nest
 * other records: their outer members are written by hand and the inner object comes from a table.
 * The frame functions work on raw bytes and never touch JSON.
 */
#include "mq/event_records.hpp"

#include "core/json_fields.hpp"

namespace pontis::mq {
namespace {

using core::json::Field;
using core::json::kOmitEmpty;
using core::json::ObjectReader;
using core::json::ObjectWriter;

// Members in the order they are written; the small records that travel as
// maps (from AuthError on) list theirs in ascending key order.
constexpr Field<RemoteAuth> kRemoteAuthFields[] = {
    {"ticket", &RemoteAuth::ticket},
    {"role", &RemoteAuth::role},
    {"session_id", &RemoteAuth::sessionId},
};
// machine_id carries kOmitEmpty, so an empty machineId leaves the key out entirely instead of
// writing an empty string; session_id and role are always written.
constexpr Field<RemoteTicketReq> kRemoteTicketReqFields[] = {
    {"session_id", &RemoteTicketReq::sessionId},
    {"machine_id", &RemoteTicketReq::machineId, kOmitEmpty},
    {"role", &RemoteTicketReq::role},
};
// expires_in has no omit flag, so an expiry of zero is still written as 0.
constexpr Field<RemoteTicket> kRemoteTicketFields[] = {
    {"session_id", &RemoteTicket::sessionId},
    {"ticket", &RemoteTicket::ticket},
    {"expires_in", &RemoteTicket::expiresIn},
};
constexpr Field<RemoteFrame> kRemoteFrameFields[] = {
    {"session_id", &RemoteFrame::sessionId},
    {"frame", &RemoteFrame::frame},
    {"monitor", &RemoteFrame::monitor, kOmitEmpty},
};
// Four members are optional: a move with no button, or with a zero delta, monitor or frame_w,
// writes no key for it, so a receiver cannot tell a zero from a missing value.
constexpr Field<MouseInput> kMouseInputFields[] = {
    {"session_id", &MouseInput::sessionId},
    {"x", &MouseInput::x},
    {"y", &MouseInput::y},
    {"button", &MouseInput::button, kOmitEmpty},
    {"type", &MouseInput::type},
    {"delta", &MouseInput::delta, kOmitEmpty},
    {"monitor", &MouseInput::monitor, kOmitEmpty},
    {"frame_w", &MouseInput::frameW, kOmitEmpty},
};
// code is left out when empty; key and type are always written, even when empty.
constexpr Field<KeyInput> kKeyInputFields[] = {
    {"session_id", &KeyInput::sessionId},
    {"key", &KeyInput::key},
    {"type", &KeyInput::type},
    {"code", &KeyInput::code, kOmitEmpty},
};
constexpr Field<RemoteSas> kRemoteSasFields[] = {
    {"session_id", &RemoteSas::sessionId},
};
constexpr Field<RemoteControl> kRemoteControlFields[] = {
    {"session_id", &RemoteControl::sessionId},
    {"action", &RemoteControl::action},
};
constexpr Field<RemoteSetMonitor> kRemoteSetMonitorFields[] = {
    {"session_id", &RemoteSetMonitor::sessionId},
    {"monitor", &RemoteSetMonitor::monitor},
};
// The JSON key auto is bound to autoWidth; it has no omit flag, so false is still written.
constexpr Field<RemoteSetMaxWidth> kRemoteSetMaxWidthFields[] = {
    {"session_id", &RemoteSetMaxWidth::sessionId},
    {"max_width", &RemoteSetMaxWidth::maxWidth},
    {"auto", &RemoteSetMaxWidth::autoWidth},
};
constexpr Field<RemoteSetVideo> kRemoteSetVideoFields[] = {
    {"session_id", &RemoteSetVideo::sessionId},
    {"mode", &RemoteSetVideo::mode},
};
constexpr Field<RtcOffer> kRtcOfferFields[] = {
    {"session_id", &RtcOffer::sessionId},
    {"sdp", &RtcOffer::sdp},
};
constexpr Field<RtcAnswer> kRtcAnswerFields[] = {
    {"session_id", &RtcAnswer::sessionId},
    {"sdp", &RtcAnswer::sdp},
};
constexpr Field<RtcIce> kRtcIceFields[] = {
    {"session_id", &RtcIce::sessionId},
    {"candidate", &RtcIce::candidate},
};
// gated and done are written only when true, and text and error only when non-empty, so a plain
// step carries just session_id, seq and description.
constexpr Field<AiStep> kAiStepFields[] = {
    {"session_id", &AiStep::sessionId},    {"seq", &AiStep::seq},
    {"description", &AiStep::description}, {"gated", &AiStep::gated, kOmitEmpty},
    {"done", &AiStep::done, kOmitEmpty},   {"text", &AiStep::text, kOmitEmpty},
    {"error", &AiStep::error, kOmitEmpty},
};
constexpr Field<AuthError> kAuthErrorFields[] = {
    {"message", &AuthError::message},
};
constexpr Field<ViewerPing> kViewerPingFields[] = {
    {"session_id", &ViewerPing::sessionId},
};
// The struct declares sessionId first, but this table lists its keys alphabetically, and the
// table's order is the order used on the wire.
constexpr Field<ViewerHello> kViewerHelloFields[] = {
    {"binary_frames", &ViewerHello::binaryFrames},
    {"cursor_echo", &ViewerHello::cursorEcho},
    {"session_id", &ViewerHello::sessionId},
};
constexpr Field<WorkerReady> kWorkerReadyFields[] = {
    {"session_id", &WorkerReady::sessionId},
};
constexpr Field<CursorEcho> kCursorEchoFields[] = {
    {"enabled", &CursorEcho::enabled},
    {"session_id", &CursorEcho::sessionId},
};
constexpr Field<SasError> kSasErrorFields[] = {
    {"message", &SasError::message},
    {"session_id", &SasError::sessionId},
};
// Used only for the nested sealed object of InputSecret: encodeFields builds it on writing, and
// readFields fills it from inside that object on reading.
constexpr Field<SealedRecord> kSealedRecordFields[] = {
    {"epk", &SealedRecord::epk},
    {"iv", &SealedRecord::iv},
    {"ct", &SealedRecord::ct},
};

}  // namespace

// Each flat encode hands its whole table to encodeFields, and a member missing from the table is
// never serialised, so a new struct member needs a table entry.
std::string encode(const RemoteAuth& r) { return core::json::encodeFields<RemoteAuth>(r, kRemoteAuthFields); }
std::string encode(const RemoteTicketReq& r) {
  return core::json::encodeFields<RemoteTicketReq>(r, kRemoteTicketReqFields);
}
std::string encode(const RemoteTicket& r) { return core::json::encodeFields<RemoteTicket>(r, kRemoteTicketFields); }
std::string encode(const RemoteFrame& r) { return core::json::encodeFields<RemoteFrame>(r, kRemoteFrameFields); }
std::string encode(const MouseInput& r) { return core::json::encodeFields<MouseInput>(r, kMouseInputFields); }
std::string encode(const KeyInput& r) { return core::json::encodeFields<KeyInput>(r, kKeyInputFields); }
std::string encode(const RemoteSas& r) { return core::json::encodeFields<RemoteSas>(r, kRemoteSasFields); }
std::string encode(const RemoteControl& r) { return core::json::encodeFields<RemoteControl>(r, kRemoteControlFields); }
std::string encode(const RemoteSetMonitor& r) {
  return core::json::encodeFields<RemoteSetMonitor>(r, kRemoteSetMonitorFields);
}
std::string encode(const RemoteSetMaxWidth& r) {
  return core::json::encodeFields<RemoteSetMaxWidth>(r, kRemoteSetMaxWidthFields);
}
std::string encode(const RemoteSetVideo& r) {
  return core::json::encodeFields<RemoteSetVideo>(r, kRemoteSetVideoFields);
}
std::string encode(const RtcOffer& r) { return core::json::encodeFields<RtcOffer>(r, kRtcOfferFields); }
std::string encode(const RtcAnswer& r) { return core::json::encodeFields<RtcAnswer>(r, kRtcAnswerFields); }
std::string encode(const RtcIce& r) { return core::json::encodeFields<RtcIce>(r, kRtcIceFields); }
std::string encode(const AiStep& r) { return core::json::encodeFields<AiStep>(r, kAiStepFields); }
std::string encode(const AuthError& r) { return core::json::encodeFields<AuthError>(r, kAuthErrorFields); }
std::string encode(const ViewerPing& r) { return core::json::encodeFields<ViewerPing>(r, kViewerPingFields); }
std::string encode(const ViewerHello& r) { return core::json::encodeFields<ViewerHello>(r, kViewerHelloFields); }
std::string encode(const WorkerReady& r) { return core::json::encodeFields<WorkerReady>(r, kWorkerReadyFields); }
std::string encode(const CursorEcho& r) { return core::json::encodeFields<CursorEcho>(r, kCursorEchoFields); }
std::string encode(const SasError& r) { return core::json::encodeFields<SasError>(r, kSasErrorFields); }

// The sealed object is encoded first and spliced in raw, so it appears as a nested object ahead of
// session_id in the output.
std::string encode(const InputSecret& r) {
  const std::string sealed = core::json::encodeFields<SealedRecord>(r.sealed, kSealedRecordFields);
  return ObjectWriter().raw("sealed", sealed).str("session_id", r.sessionId).text();
}

// kind is always written; mouse and key are each nested as raw JSON only when set, so a sas
// message with neither record set encodes to the kind member alone.
std::string encode(const InputMessage& r) {
  ObjectWriter w;
  w.str("kind", r.kind);
  if (r.mouse) w.raw("mouse", encode(*r.mouse));
  if (r.key) w.raw("key", encode(*r.key));
  return std::move(w).text();
}

// Each flat decode uses the same table as the matching encode, so key names and omit flags stay in
// step in both directions.
template <>
core::Result<RemoteAuth> decode<RemoteAuth>(std::string_view json) {
  return core::json::decodeFields<RemoteAuth>(json, kRemoteAuthFields);
}

template <>
core::Result<RemoteTicketReq> decode<RemoteTicketReq>(std::string_view json) {
  return core::json::decodeFields<RemoteTicketReq>(json, kRemoteTicketReqFields);
}

template <>
core::Result<RemoteTicket> decode<RemoteTicket>(std::string_view json) {
  return core::json::decodeFields<RemoteTicket>(json, kRemoteTicketFields);
}

template <>
core::Result<RemoteFrame> decode<RemoteFrame>(std::string_view json) {
  return core::json::decodeFields<RemoteFrame>(json, kRemoteFrameFields);
}

template <>
core::Result<MouseInput> decode<MouseInput>(std::string_view json) {
  return core::json::decodeFields<MouseInput>(json, kMouseInputFields);
}

template <>
core::Result<KeyInput> decode<KeyInput>(std::string_view json) {
  return core::json::decodeFields<KeyInput>(json, kKeyInputFields);
}

template <>
core::Result<RemoteSas> decode<RemoteSas>(std::string_view json) {
  return core::json::decodeFields<RemoteSas>(json, kRemoteSasFields);
}

template <>
core::Result<RemoteControl> decode<RemoteControl>(std::string_view json) {
  return core::json::decodeFields<RemoteControl>(json, kRemoteControlFields);
}

template <>
core::Result<RemoteSetMonitor> decode<RemoteSetMonitor>(std::string_view json) {
  return core::json::decodeFields<RemoteSetMonitor>(json, kRemoteSetMonitorFields);
}

template <>
core::Result<RemoteSetMaxWidth> decode<RemoteSetMaxWidth>(std::string_view json) {
  return core::json::decodeFields<RemoteSetMaxWidth>(json, kRemoteSetMaxWidthFields);
}

template <>
core::Result<RemoteSetVideo> decode<RemoteSetVideo>(std::string_view json) {
  return core::json::decodeFields<RemoteSetVideo>(json, kRemoteSetVideoFields);
}

template <>
core::Result<RtcOffer> decode<RtcOffer>(std::string_view json) {
  return core::json::decodeFields<RtcOffer>(json, kRtcOfferFields);
}

template <>
core::Result<RtcAnswer> decode<RtcAnswer>(std::string_view json) {
  return core::json::decodeFields<RtcAnswer>(json, kRtcAnswerFields);
}

template <>
core::Result<RtcIce> decode<RtcIce>(std::string_view json) {
  return core::json::decodeFields<RtcIce>(json, kRtcIceFields);
}

template <>
core::Result<AiStep> decode<AiStep>(std::string_view json) {
  return core::json::decodeFields<AiStep>(json, kAiStepFields);
}

template <>
core::Result<AuthError> decode<AuthError>(std::string_view json) {
  return core::json::decodeFields<AuthError>(json, kAuthErrorFields);
}

template <>
core::Result<ViewerPing> decode<ViewerPing>(std::string_view json) {
  return core::json::decodeFields<ViewerPing>(json, kViewerPingFields);
}

template <>
core::Result<ViewerHello> decode<ViewerHello>(std::string_view json) {
  return core::json::decodeFields<ViewerHello>(json, kViewerHelloFields);
}

template <>
core::Result<WorkerReady> decode<WorkerReady>(std::string_view json) {
  return core::json::decodeFields<WorkerReady>(json, kWorkerReadyFields);
}

template <>
core::Result<CursorEcho> decode<CursorEcho>(std::string_view json) {
  return core::json::decodeFields<CursorEcho>(json, kCursorEchoFields);
}

template <>
core::Result<SasError> decode<SasError>(std::string_view json) {
  return core::json::decodeFields<SasError>(json, kSasErrorFields);
}

// Reads session_id, then descends into the sealed object and fills v.sealed from the SealedRecord
// table.
template <>
core::Result<InputSecret> decode<InputSecret>(std::string_view json) {
  return core::json::decode<InputSecret>(json, [](ObjectReader& r, InputSecret& v) {
    r.str("session_id", v.sessionId);
    r.object("sealed",
             [&](ObjectReader& s) { core::json::readFields<SealedRecord>(s, v.sealed, kSealedRecordFields); });
  });
}

// mouse and key are emplaced only when their key is present, so an absent member stays empty after
// decoding, just as encode skipped it; kind is not checked against which members arrived.
template <>
core::Result<InputMessage> decode<InputMessage>(std::string_view json) {
  return core::json::decode<InputMessage>(json, [](ObjectReader& r, InputMessage& v) {
    r.str("kind", v.kind);
    if (r.has("mouse")) {
      v.mouse.emplace();
      r.object("mouse", [&](ObjectReader& m) { core::json::readFields<MouseInput>(m, *v.mouse, kMouseInputFields); });
    }
    if (r.has("key")) {
      v.key.emplace();
      r.object("key", [&](ObjectReader& k) { core::json::readFields<KeyInput>(k, *v.key, kKeyInputFields); });
    }
  });
}

// Layout: byte 0 magic, byte 1 version, bytes 2 to 5 seq with the most significant byte first,
// byte 6 the low 8 bits of display, byte 7 zero. For seq 0x01020304 and display 300 the header is
// 54 01 01 02 03 04 2C 00, because 300 & 0xff is 44; a display of -1 gives FF through the unsigned
// cast.
std::array<uint8_t, kFrameHeaderSize> encodeFrameHeader(uint32_t seq, int64_t display) {
  return {kFrameMagic,
          kFrameVersion,
          static_cast<uint8_t>(seq >> 24),
          static_cast<uint8_t>(seq >> 16),
          static_cast<uint8_t>(seq >> 8),
          static_cast<uint8_t>(seq),
          static_cast<uint8_t>(static_cast<uint64_t>(display) & 0xff),
          0};
}

// Reserving room for the header plus the image up front lets both appends fit one allocation; the
// image bytes follow the header unchanged.
std::string buildBinaryFrame(uint32_t seq, int64_t display, std::string_view jpeg) {
  const auto h = encodeFrameHeader(seq, display);
  std::string out;
  out.reserve(kFrameHeaderSize + jpeg.size());
  out.append(reinterpret_cast<const char*>(h.data()), h.size());
  out.append(jpeg);
  return out;
}

// Returns nothing for input shorter than 8 bytes or with the wrong magic or version byte; byte 7
// is not examined, and any bytes after the header are left to the caller.
std::optional<FrameHeader> parseFrameHeader(std::string_view frame) {
  if (frame.size() < kFrameHeaderSize) return std::nullopt;
  const auto* b = reinterpret_cast<const uint8_t*>(frame.data());
  if (b[0] != kFrameMagic || b[1] != kFrameVersion) return std::nullopt;
  FrameHeader h;
  // Reassembles seq with the most significant byte first, the inverse of encodeFrameHeader;
  // display comes back only as its low 8 bits, so a display of 300 is read as 44.
  h.seq = (uint32_t{b[2]} << 24) | (uint32_t{b[3]} << 16) | (uint32_t{b[4]} << 8) | uint32_t{b[5]};
  h.display = b[6];
  return h;
}

}  // namespace pontis::mq
