#include "webrtc/candidate_init.hpp"

#include "core/json.hpp"

namespace pontis::webrtc {

std::string encodeCandidateInit(const CandidateInit& c) {
  core::json::ObjectWriter w(false);
  w.str("candidate", c.candidate);
  if (c.sdpMid) {
    w.str("sdpMid", *c.sdpMid);
  } else {
    w.null("sdpMid");
  }
  if (c.sdpMLineIndex) {
    w.u64("sdpMLineIndex", *c.sdpMLineIndex);
  } else {
    w.null("sdpMLineIndex");
  }
  w.str("usernameFragment", c.usernameFragment);
  return std::move(w).finish();
}

core::Result<CandidateInit> decodeCandidateInit(std::string_view json) {
  auto v = core::json::parse(json);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return core::fail("ice candidate: not a JSON object");
  core::json::ObjectReader r(*v);
  CandidateInit c;
  r.str("candidate", c.candidate).str("usernameFragment", c.usernameFragment);
  if (r.has("sdpMid")) {
    std::string mid;
    r.str("sdpMid", mid);
    c.sdpMid = std::move(mid);
  }
  if (r.has("sdpMLineIndex")) {
    int64_t idx = -1;
    r.i64("sdpMLineIndex", idx);
    if (r.ok() && (idx < 0 || idx > 0xFFFF)) return core::fail("ice candidate: sdpMLineIndex out of range");
    c.sdpMLineIndex = static_cast<unsigned>(idx);
  }
  if (!r.ok()) return core::fail("ice candidate: " + r.error());
  return c;
}

}  // namespace pontis::webrtc
