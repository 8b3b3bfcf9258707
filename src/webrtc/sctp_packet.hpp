// A glance into plaintext SCTP packets, for the peer's liveness watch.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pontis::webrtc {

// True when the packet carries a chunk the other side must answer (data,
// heartbeat, forward-TSN, stream reset, association set-up). A packet of
// acknowledgements alone gets no answer. Malformed packets answer false.
bool sctpNeedsAnswer(const uint8_t* packet, size_t size);

}  // namespace pontis::webrtc
