/*
 * Converts each remote-session record to and from JSON text, and packs and parses the fixed header
 * of binary frames. Each encode chains ObjectWriter calls in a fixed member order and leaves
 * optional members out through the *_opt writers. Each decode hands read_record a reader that
 * fills the record member by member, with the leniency the protocol header describes. The mouse
 * and key readers serve both their standalone records and the nested members of an InputMessage,
 * so both paths read the same keys. The frame functions are plain byte packing with no JSON
 * involved.
 */
#include "mq/session_records.hpp"

#include "core/json.hpp"

namespace pontis::mq {
namespace {

using core::json::ObjectReader;
using core::json::ObjectWriter;

// Adapts any reader taking (ObjectReader&, T&) to the callback core::json::decode takes, whether
// it is a plain function such as read_mouse or a lambda, so each decode below is one list of
// member names.
template <typename T, typename Fn>
core::Result<T> read_record(std::string_view json, Fn fn) {
  return core::json::decode<T>(json, [&](ObjectReader& r, T& v) { fn(r, v); });
}

// Shared by decode<MouseInput> and the "mouse" member of an InputMessage, so a key added here
// reaches both. The members encode writes with i64_opt and str_opt are read here with the plain
// readers, so an omitted one keeps its zero default.
void read_mouse(ObjectReader& r, MouseInput& v) {
  r.str("session_id", v.SessionID).i64("x", v.X).i64("y", v.Y).str("button", v.Button).str("type", v.Type);
  r.i64("delta", v.Delta).i64("monitor", v.Monitor).i64("frame_w", v.FrameW);
}

// Shared by decode<KeyInput> and the "key" member of an InputMessage; "code" is read like the
// others even though encode may leave it out.
void read_key(ObjectReader& r, KeyInput& v) {
  r.str("session_id", v.SessionID).str("key", v.Key).str("type", v.Type).str("code", v.Code);
}

}  // namespace

std::string encode(const RemoteAuth& r) {
  return ObjectWriter().str("ticket", r.Ticket).str("role", r.Role).str("session_id", r.SessionID).text();
}

std::string encode(const RemoteTicketReq& r) {
  // machine_id is left out when empty, so an absent member and an empty one decode to the same
  // empty MachineID.
  return ObjectWriter().str("session_id", r.SessionID).str_opt("machine_id", r.MachineID).str("role", r.Role).text();
}

std::string encode(const RemoteTicket& r) {
  return ObjectWriter().str("session_id", r.SessionID).str("ticket", r.Ticket).i64("expires_in", r.ExpiresIn).text();
}

std::string encode(const RemoteFrame& r) {
  // monitor is written only when non-zero, so monitor 0 and a missing member look the same on the
  // wire.
  return ObjectWriter().str("session_id", r.SessionID).str("frame", r.Frame).i64_opt("monitor", r.Monitor).text();
}

std::string encode(const MouseInput& r) {
  ObjectWriter w;
  // x, y and type are always written, even when zero or empty; only button and the three integers
  // on the next line are optional.
  w.str("session_id", r.SessionID).i64("x", r.X).i64("y", r.Y).str_opt("button", r.Button).str("type", r.Type);
  w.i64_opt("delta", r.Delta).i64_opt("monitor", r.Monitor).i64_opt("frame_w", r.FrameW);
  return std::move(w).text();
}

std::string encode(const KeyInput& r) {
  return ObjectWriter().str("session_id", r.SessionID).str("key", r.Key).str("type", r.Type).str_opt("code", r.Code).text();
}

std::string encode(const RemoteSAS& r) { return ObjectWriter().str("session_id", r.SessionID).text(); }

std::string encode(const RemoteControl& r) {
  return ObjectWriter().str("session_id", r.SessionID).str("action", r.Action).text();
}

std::string encode(const RemoteSetMonitor& r) {
  return ObjectWriter().str("session_id", r.SessionID).i64("monitor", r.Monitor).text();
}

std::string encode(const RemoteSetMaxWidth& r) {
  // auto is written with the plain boolean writer, so false still appears in the output.
  return ObjectWriter().str("session_id", r.SessionID).i64("max_width", r.MaxWidth).boolean("auto", r.Auto).text();
}

std::string encode(const RemoteSetVideo& r) {
  return ObjectWriter().str("session_id", r.SessionID).str("mode", r.Mode).text();
}

std::string encode(const RtcOffer& r) { return ObjectWriter().str("session_id", r.SessionID).str("sdp", r.SDP).text(); }
std::string encode(const RtcAnswer& r) { return ObjectWriter().str("session_id", r.SessionID).str("sdp", r.SDP).text(); }

std::string encode(const RtcIce& r) {
  return ObjectWriter().str("session_id", r.SessionID).str("candidate", r.Candidate).text();
}

std::string encode(const AiStep& r) {
  ObjectWriter w;
  w.str("session_id", r.SessionID).i64("seq", r.Seq).str("description", r.Description);
  // The tail members are optional: a step that is neither gated nor done and has no text or error
  // carries only session_id, seq and description.
  w.bool_opt("gated", r.Gated).bool_opt("done", r.Done).str_opt("text", r.Text).str_opt("error", r.Error);
  return std::move(w).text();
}

// The small records below travel as maps: members in ascending key order.
std::string encode(const AuthError& r) { return ObjectWriter().str("message", r.Message).text(); }
std::string encode(const ViewerPing& r) { return ObjectWriter().str("session_id", r.SessionID).text(); }

// Keys go in ascending order (binary_frames, cursor_echo, session_id); a new member must go at its
// sorted place to keep that order.
std::string encode(const ViewerHello& r) {
  return ObjectWriter()
      .boolean("binary_frames", r.BinaryFrames)
      .boolean("cursor_echo", r.CursorEcho)
      .str("session_id", r.SessionID)
      .text();
}

std::string encode(const InputSecret& r) {
  // The sealed member is encoded on its own first and then embedded with raw, so it appears as a
  // nested object rather than as a quoted string.
  std::string sealed = ObjectWriter().str("epk", r.Sealed.Epk).str("iv", r.Sealed.IV).str("ct", r.Sealed.CT).text();
  return ObjectWriter().raw("sealed", sealed).str("session_id", r.SessionID).text();
}

std::string encode(const WorkerReady& r) { return ObjectWriter().str("session_id", r.SessionID).text(); }

std::string encode(const CursorEcho& r) {
  return ObjectWriter().boolean("enabled", r.Enabled).str("session_id", r.SessionID).text();
}

std::string encode(const SasError& r) {
  return ObjectWriter().str("message", r.Message).str("session_id", r.SessionID).text();
}

// kind is always written; mouse and key appear only when set, each as the nested object its own
// encode produces, so a message with neither set carries only kind.
std::string encode(const InputMessage& r) {
  ObjectWriter w;
  w.str("kind", r.Kind);
  if (r.Mouse) w.raw("mouse", encode(*r.Mouse));
  if (r.Key) w.raw("key", encode(*r.Key));
  return std::move(w).text();
}

template <>
core::Result<RemoteAuth> decode<RemoteAuth>(std::string_view json) {
  return read_record<RemoteAuth>(json, [](ObjectReader& r, RemoteAuth& v) {
    r.str("ticket", v.Ticket).str("role", v.Role).str("session_id", v.SessionID);
  });
}

template <>
core::Result<RemoteTicketReq> decode<RemoteTicketReq>(std::string_view json) {
  return read_record<RemoteTicketReq>(json, [](ObjectReader& r, RemoteTicketReq& v) {
    r.str("session_id", v.SessionID).str("machine_id", v.MachineID).str("role", v.Role);
  });
}

template <>
core::Result<RemoteTicket> decode<RemoteTicket>(std::string_view json) {
  return read_record<RemoteTicket>(json, [](ObjectReader& r, RemoteTicket& v) {
    r.str("session_id", v.SessionID).str("ticket", v.Ticket).i64("expires_in", v.ExpiresIn);
  });
}

template <>
core::Result<RemoteFrame> decode<RemoteFrame>(std::string_view json) {
  return read_record<RemoteFrame>(json, [](ObjectReader& r, RemoteFrame& v) {
    r.str("session_id", v.SessionID).str("frame", v.Frame).i64("monitor", v.Monitor);
  });
}

template <>
core::Result<MouseInput> decode<MouseInput>(std::string_view json) {
  return read_record<MouseInput>(json, read_mouse);
}

template <>
core::Result<KeyInput> decode<KeyInput>(std::string_view json) {
  return read_record<KeyInput>(json, read_key);
}

template <>
core::Result<RemoteSAS> decode<RemoteSAS>(std::string_view json) {
  return read_record<RemoteSAS>(json, [](ObjectReader& r, RemoteSAS& v) { r.str("session_id", v.SessionID); });
}

template <>
core::Result<RemoteControl> decode<RemoteControl>(std::string_view json) {
  return read_record<RemoteControl>(json, [](ObjectReader& r, RemoteControl& v) {
    r.str("session_id", v.SessionID).str("action", v.Action);
  });
}

template <>
core::Result<RemoteSetMonitor> decode<RemoteSetMonitor>(std::string_view json) {
  return read_record<RemoteSetMonitor>(json, [](ObjectReader& r, RemoteSetMonitor& v) {
    r.str("session_id", v.SessionID).i64("monitor", v.Monitor);
  });
}

template <>
core::Result<RemoteSetMaxWidth> decode<RemoteSetMaxWidth>(std::string_view json) {
  return read_record<RemoteSetMaxWidth>(json, [](ObjectReader& r, RemoteSetMaxWidth& v) {
    r.str("session_id", v.SessionID).i64("max_width", v.MaxWidth).boolean("auto", v.Auto);
  });
}

template <>
core::Result<RemoteSetVideo> decode<RemoteSetVideo>(std::string_view json) {
  return read_record<RemoteSetVideo>(json, [](ObjectReader& r, RemoteSetVideo& v) {
    r.str("session_id", v.SessionID).str("mode", v.Mode);
  });
}

template <>
core::Result<RtcOffer> decode<RtcOffer>(std::string_view json) {
  return read_record<RtcOffer>(json, [](ObjectReader& r, RtcOffer& v) { r.str("session_id", v.SessionID).str("sdp", v.SDP); });
}

template <>
core::Result<RtcAnswer> decode<RtcAnswer>(std::string_view json) {
  return read_record<RtcAnswer>(json, [](ObjectReader& r, RtcAnswer& v) { r.str("session_id", v.SessionID).str("sdp", v.SDP); });
}

template <>
core::Result<RtcIce> decode<RtcIce>(std::string_view json) {
  return read_record<RtcIce>(json, [](ObjectReader& r, RtcIce& v) {
    r.str("session_id", v.SessionID).str("candidate", v.Candidate);
  });
}

template <>
core::Result<AiStep> decode<AiStep>(std::string_view json) {
  return read_record<AiStep>(json, [](ObjectReader& r, AiStep& v) {
    r.str("session_id", v.SessionID).i64("seq", v.Seq).str("description", v.Description);
    r.boolean("gated", v.Gated).boolean("done", v.Done).str("text", v.Text).str("error", v.Error);
  });
}

template <>
core::Result<AuthError> decode<AuthError>(std::string_view json) {
  return read_record<AuthError>(json, [](ObjectReader& r, AuthError& v) { r.str("message", v.Message); });
}

template <>
core::Result<ViewerPing> decode<ViewerPing>(std::string_view json) {
  return read_record<ViewerPing>(json, [](ObjectReader& r, ViewerPing& v) { r.str("session_id", v.SessionID); });
}

template <>
core::Result<ViewerHello> decode<ViewerHello>(std::string_view json) {
  return read_record<ViewerHello>(json, [](ObjectReader& r, ViewerHello& v) {
    r.str("session_id", v.SessionID).boolean("cursor_echo", v.CursorEcho).boolean("binary_frames", v.BinaryFrames);
  });
}

template <>
core::Result<InputSecret> decode<InputSecret>(std::string_view json) {
  return read_record<InputSecret>(json, [](ObjectReader& r, InputSecret& v) {
    r.str("session_id", v.SessionID);
    // The nested "sealed" object is read through its own reader, whose three members fill
    // v.Sealed.
    r.object("sealed", [&](ObjectReader& s) { s.str("epk", v.Sealed.Epk).str("iv", v.Sealed.IV).str("ct", v.Sealed.CT); });
  });
}

template <>
core::Result<WorkerReady> decode<WorkerReady>(std::string_view json) {
  return read_record<WorkerReady>(json, [](ObjectReader& r, WorkerReady& v) { r.str("session_id", v.SessionID); });
}

template <>
core::Result<CursorEcho> decode<CursorEcho>(std::string_view json) {
  return read_record<CursorEcho>(json, [](ObjectReader& r, CursorEcho& v) {
    // The struct default is true, so this reset is needed; without it a missing "enabled" would
    // decode as enabled rather than as the zero the decoders promise.
    v.Enabled = false;
    r.str("session_id", v.SessionID).boolean("enabled", v.Enabled);
  });
}

template <>
core::Result<SasError> decode<SasError>(std::string_view json) {
  return read_record<SasError>(json, [](ObjectReader& r, SasError& v) {
    r.str("session_id", v.SessionID).str("message", v.Message);
  });
}

template <>
core::Result<InputMessage> decode<InputMessage>(std::string_view json) {
  return read_record<InputMessage>(json, [](ObjectReader& r, InputMessage& v) {
    r.str("kind", v.Kind);
    // Each nested record is created only when its key exists, so an absent member stays nullopt;
    // emplace comes before object() so the shared reader writes into a live value.
    if (r.has("mouse")) {
      v.Mouse.emplace();
      r.object("mouse", [&](ObjectReader& m) { read_mouse(m, *v.Mouse); });
    }
    if (r.has("key")) {
      v.Key.emplace();
      r.object("key", [&](ObjectReader& k) { read_key(k, *v.Key); });
    }
  });
}

// Byte layout: magic, version, seq as four big-endian bytes, the low byte of display, then a zero
// byte. For seq 0x00000102 and display 258, bytes 2 to 5 are 00 00 01 02 and byte 6 is 0x02;
// display -1 gives 0xff through the unsigned cast.
std::array<uint8_t, kFrameHeaderSize> encode_frame_header(uint32_t seq, int64_t display) {
  return {kFrameMagic,
          kFrameVersion,
          static_cast<uint8_t>(seq >> 24),
          static_cast<uint8_t>(seq >> 16),
          static_cast<uint8_t>(seq >> 8),
          static_cast<uint8_t>(seq),
          static_cast<uint8_t>(static_cast<uint64_t>(display) & 0xff),
          0};
}

// Reserves room for the header plus the image once, so the two appends do not reallocate; the
// image bytes follow the header unchanged.
std::string build_binary_frame(uint32_t seq, int64_t display, std::string_view jpeg) {
  const auto h = encode_frame_header(seq, display);
  std::string out;
  out.reserve(kFrameHeaderSize + jpeg.size());
  out.append(reinterpret_cast<const char*>(h.data()), h.size());
  out.append(jpeg);
  return out;
}

// Byte 7 is not examined, and Display comes back as only the low 8 bits, so a display id above 255
// cannot be recovered.
std::optional<FrameHeader> parse_frame_header(std::string_view frame) {
  if (frame.size() < kFrameHeaderSize) return std::nullopt;
  const auto* b = reinterpret_cast<const uint8_t*>(frame.data());
  if (b[0] != kFrameMagic || b[1] != kFrameVersion) return std::nullopt;
  FrameHeader h;
  // Reassembles the big-endian sequence number: bytes 02 00 00 01 give 0x02000001.
  h.Seq = (uint32_t{b[2]} << 24) | (uint32_t{b[3]} << 16) | (uint32_t{b[4]} << 8) | uint32_t{b[5]};
  h.Display = b[6];
  return h;
}

}  // namespace pontis::mq
