#include "webrtc/sctp_packet.hpp"

namespace pontis::webrtc {

bool sctpNeedsAnswer(const uint8_t* p, size_t n) {
  constexpr size_t kCommonHeader = 12;
  for (size_t off = kCommonHeader; off + 4 <= n;) {
    const size_t len = (size_t(p[off + 2]) << 8) | p[off + 3];
    if (len < 4 || off + len > n) return false;
    switch (p[off]) {
      case 0:    // DATA
      case 1:    // INIT
      case 4:    // HEARTBEAT
      case 10:   // COOKIE ECHO
      case 64:   // I-DATA
      case 130:  // RE-CONFIG
      case 192:  // FORWARD TSN
      case 194:  // I-FORWARD TSN
        return true;
      default: break;
    }
    off += (len + 3) & ~size_t(3);
  }
  return false;
}

}  // namespace pontis::webrtc
