#include "mq/event_records.hpp"

#include "core/json.hpp"

namespace pontis::mq {
namespace {

using core::json::ObjectReader;
using core::json::ObjectWriter;

template <typename T, typename Fn>
core::Result<T> readRecord(std::string_view json, Fn fn) {
  return core::json::decode<T>(json, [&](ObjectReader& r, T& v) { fn(r, v); });
}

void readMouse(ObjectReader& r, MouseInput& v) {
  r.str("session_id", v.sessionId).i64("x", v.x).i64("y", v.y).str("button", v.button).str("type", v.type);
  r.i64("delta", v.delta).i64("monitor", v.monitor).i64("frame_w", v.frameW);
}

void readKey(ObjectReader& r, KeyInput& v) {
  r.str("session_id", v.sessionId).str("key", v.key).str("type", v.type).str("code", v.code);
}

}  // namespace

std::string encode(const RemoteAuth& r) {
  return ObjectWriter().str("ticket", r.ticket).str("role", r.role).str("session_id", r.sessionId).text();
}

std::string encode(const RemoteTicketReq& r) {
  return ObjectWriter().str("session_id", r.sessionId).strOpt("machine_id", r.machineId).str("role", r.role).text();
}

std::string encode(const RemoteTicket& r) {
  return ObjectWriter().str("session_id", r.sessionId).str("ticket", r.ticket).i64("expires_in", r.expiresIn).text();
}

std::string encode(const RemoteFrame& r) {
  return ObjectWriter().str("session_id", r.sessionId).str("frame", r.frame).i64Opt("monitor", r.monitor).text();
}

std::string encode(const MouseInput& r) {
  ObjectWriter w;
  w.str("session_id", r.sessionId).i64("x", r.x).i64("y", r.y).strOpt("button", r.button).str("type", r.type);
  w.i64Opt("delta", r.delta).i64Opt("monitor", r.monitor).i64Opt("frame_w", r.frameW);
  return std::move(w).text();
}

std::string encode(const KeyInput& r) {
  return ObjectWriter()
      .str("session_id", r.sessionId)
      .str("key", r.key)
      .str("type", r.type)
      .strOpt("code", r.code)
      .text();
}

std::string encode(const RemoteSas& r) { return ObjectWriter().str("session_id", r.sessionId).text(); }

std::string encode(const RemoteControl& r) {
  return ObjectWriter().str("session_id", r.sessionId).str("action", r.action).text();
}

std::string encode(const RemoteSetMonitor& r) {
  return ObjectWriter().str("session_id", r.sessionId).i64("monitor", r.monitor).text();
}

std::string encode(const RemoteSetMaxWidth& r) {
  return ObjectWriter().str("session_id", r.sessionId).i64("max_width", r.maxWidth).boolean("auto", r.autoWidth).text();
}

std::string encode(const RemoteSetVideo& r) {
  return ObjectWriter().str("session_id", r.sessionId).str("mode", r.mode).text();
}

std::string encode(const RtcOffer& r) { return ObjectWriter().str("session_id", r.sessionId).str("sdp", r.sdp).text(); }
std::string encode(const RtcAnswer& r) {
  return ObjectWriter().str("session_id", r.sessionId).str("sdp", r.sdp).text();
}

std::string encode(const RtcIce& r) {
  return ObjectWriter().str("session_id", r.sessionId).str("candidate", r.candidate).text();
}

std::string encode(const AiStep& r) {
  ObjectWriter w;
  w.str("session_id", r.sessionId).i64("seq", r.seq).str("description", r.description);
  w.boolOpt("gated", r.gated).boolOpt("done", r.done).strOpt("text", r.text).strOpt("error", r.error);
  return std::move(w).text();
}

// The small records below travel as maps: members in ascending key order.
std::string encode(const AuthError& r) { return ObjectWriter().str("message", r.message).text(); }
std::string encode(const ViewerPing& r) { return ObjectWriter().str("session_id", r.sessionId).text(); }

std::string encode(const ViewerHello& r) {
  return ObjectWriter()
      .boolean("binary_frames", r.binaryFrames)
      .boolean("cursor_echo", r.cursorEcho)
      .str("session_id", r.sessionId)
      .text();
}

std::string encode(const InputSecret& r) {
  std::string sealed = ObjectWriter().str("epk", r.sealed.epk).str("iv", r.sealed.iv).str("ct", r.sealed.ct).text();
  return ObjectWriter().raw("sealed", sealed).str("session_id", r.sessionId).text();
}

std::string encode(const WorkerReady& r) { return ObjectWriter().str("session_id", r.sessionId).text(); }

std::string encode(const CursorEcho& r) {
  return ObjectWriter().boolean("enabled", r.enabled).str("session_id", r.sessionId).text();
}

std::string encode(const SasError& r) {
  return ObjectWriter().str("message", r.message).str("session_id", r.sessionId).text();
}

std::string encode(const InputMessage& r) {
  ObjectWriter w;
  w.str("kind", r.kind);
  if (r.mouse) w.raw("mouse", encode(*r.mouse));
  if (r.key) w.raw("key", encode(*r.key));
  return std::move(w).text();
}

template <>
core::Result<RemoteAuth> decode<RemoteAuth>(std::string_view json) {
  return readRecord<RemoteAuth>(json, [](ObjectReader& r, RemoteAuth& v) {
    r.str("ticket", v.ticket).str("role", v.role).str("session_id", v.sessionId);
  });
}

template <>
core::Result<RemoteTicketReq> decode<RemoteTicketReq>(std::string_view json) {
  return readRecord<RemoteTicketReq>(json, [](ObjectReader& r, RemoteTicketReq& v) {
    r.str("session_id", v.sessionId).str("machine_id", v.machineId).str("role", v.role);
  });
}

template <>
core::Result<RemoteTicket> decode<RemoteTicket>(std::string_view json) {
  return readRecord<RemoteTicket>(json, [](ObjectReader& r, RemoteTicket& v) {
    r.str("session_id", v.sessionId).str("ticket", v.ticket).i64("expires_in", v.expiresIn);
  });
}

template <>
core::Result<RemoteFrame> decode<RemoteFrame>(std::string_view json) {
  return readRecord<RemoteFrame>(json, [](ObjectReader& r, RemoteFrame& v) {
    r.str("session_id", v.sessionId).str("frame", v.frame).i64("monitor", v.monitor);
  });
}

template <>
core::Result<MouseInput> decode<MouseInput>(std::string_view json) {
  return readRecord<MouseInput>(json, readMouse);
}

template <>
core::Result<KeyInput> decode<KeyInput>(std::string_view json) {
  return readRecord<KeyInput>(json, readKey);
}

template <>
core::Result<RemoteSas> decode<RemoteSas>(std::string_view json) {
  return readRecord<RemoteSas>(json, [](ObjectReader& r, RemoteSas& v) { r.str("session_id", v.sessionId); });
}

template <>
core::Result<RemoteControl> decode<RemoteControl>(std::string_view json) {
  return readRecord<RemoteControl>(
      json, [](ObjectReader& r, RemoteControl& v) { r.str("session_id", v.sessionId).str("action", v.action); });
}

template <>
core::Result<RemoteSetMonitor> decode<RemoteSetMonitor>(std::string_view json) {
  return readRecord<RemoteSetMonitor>(
      json, [](ObjectReader& r, RemoteSetMonitor& v) { r.str("session_id", v.sessionId).i64("monitor", v.monitor); });
}

template <>
core::Result<RemoteSetMaxWidth> decode<RemoteSetMaxWidth>(std::string_view json) {
  return readRecord<RemoteSetMaxWidth>(json, [](ObjectReader& r, RemoteSetMaxWidth& v) {
    r.str("session_id", v.sessionId).i64("max_width", v.maxWidth).boolean("auto", v.autoWidth);
  });
}

template <>
core::Result<RemoteSetVideo> decode<RemoteSetVideo>(std::string_view json) {
  return readRecord<RemoteSetVideo>(
      json, [](ObjectReader& r, RemoteSetVideo& v) { r.str("session_id", v.sessionId).str("mode", v.mode); });
}

template <>
core::Result<RtcOffer> decode<RtcOffer>(std::string_view json) {
  return readRecord<RtcOffer>(json,
                              [](ObjectReader& r, RtcOffer& v) { r.str("session_id", v.sessionId).str("sdp", v.sdp); });
}

template <>
core::Result<RtcAnswer> decode<RtcAnswer>(std::string_view json) {
  return readRecord<RtcAnswer>(
      json, [](ObjectReader& r, RtcAnswer& v) { r.str("session_id", v.sessionId).str("sdp", v.sdp); });
}

template <>
core::Result<RtcIce> decode<RtcIce>(std::string_view json) {
  return readRecord<RtcIce>(
      json, [](ObjectReader& r, RtcIce& v) { r.str("session_id", v.sessionId).str("candidate", v.candidate); });
}

template <>
core::Result<AiStep> decode<AiStep>(std::string_view json) {
  return readRecord<AiStep>(json, [](ObjectReader& r, AiStep& v) {
    r.str("session_id", v.sessionId).i64("seq", v.seq).str("description", v.description);
    r.boolean("gated", v.gated).boolean("done", v.done).str("text", v.text).str("error", v.error);
  });
}

template <>
core::Result<AuthError> decode<AuthError>(std::string_view json) {
  return readRecord<AuthError>(json, [](ObjectReader& r, AuthError& v) { r.str("message", v.message); });
}

template <>
core::Result<ViewerPing> decode<ViewerPing>(std::string_view json) {
  return readRecord<ViewerPing>(json, [](ObjectReader& r, ViewerPing& v) { r.str("session_id", v.sessionId); });
}

template <>
core::Result<ViewerHello> decode<ViewerHello>(std::string_view json) {
  return readRecord<ViewerHello>(json, [](ObjectReader& r, ViewerHello& v) {
    r.str("session_id", v.sessionId).boolean("cursor_echo", v.cursorEcho).boolean("binary_frames", v.binaryFrames);
  });
}

template <>
core::Result<InputSecret> decode<InputSecret>(std::string_view json) {
  return readRecord<InputSecret>(json, [](ObjectReader& r, InputSecret& v) {
    r.str("session_id", v.sessionId);
    r.object("sealed",
             [&](ObjectReader& s) { s.str("epk", v.sealed.epk).str("iv", v.sealed.iv).str("ct", v.sealed.ct); });
  });
}

template <>
core::Result<WorkerReady> decode<WorkerReady>(std::string_view json) {
  return readRecord<WorkerReady>(json, [](ObjectReader& r, WorkerReady& v) { r.str("session_id", v.sessionId); });
}

template <>
core::Result<CursorEcho> decode<CursorEcho>(std::string_view json) {
  return readRecord<CursorEcho>(json, [](ObjectReader& r, CursorEcho& v) {
    v.enabled = false;
    r.str("session_id", v.sessionId).boolean("enabled", v.enabled);
  });
}

template <>
core::Result<SasError> decode<SasError>(std::string_view json) {
  return readRecord<SasError>(
      json, [](ObjectReader& r, SasError& v) { r.str("session_id", v.sessionId).str("message", v.message); });
}

template <>
core::Result<InputMessage> decode<InputMessage>(std::string_view json) {
  return readRecord<InputMessage>(json, [](ObjectReader& r, InputMessage& v) {
    r.str("kind", v.kind);
    if (r.has("mouse")) {
      v.mouse.emplace();
      r.object("mouse", [&](ObjectReader& m) { readMouse(m, *v.mouse); });
    }
    if (r.has("key")) {
      v.key.emplace();
      r.object("key", [&](ObjectReader& k) { readKey(k, *v.key); });
    }
  });
}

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

std::string buildBinaryFrame(uint32_t seq, int64_t display, std::string_view jpeg) {
  const auto h = encodeFrameHeader(seq, display);
  std::string out;
  out.reserve(kFrameHeaderSize + jpeg.size());
  out.append(reinterpret_cast<const char*>(h.data()), h.size());
  out.append(jpeg);
  return out;
}

std::optional<FrameHeader> parseFrameHeader(std::string_view frame) {
  if (frame.size() < kFrameHeaderSize) return std::nullopt;
  const auto* b = reinterpret_cast<const uint8_t*>(frame.data());
  if (b[0] != kFrameMagic || b[1] != kFrameVersion) return std::nullopt;
  FrameHeader h;
  h.seq = (uint32_t{b[2]} << 24) | (uint32_t{b[3]} << 16) | (uint32_t{b[4]} << 8) | uint32_t{b[5]};
  h.display = b[6];
  return h;
}

}  // namespace pontis::mq
