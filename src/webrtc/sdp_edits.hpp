// Text edits and look-ups on SDP that webrtcbin needs from us: its offers lack
// a=max-message-size (peers then fall back to 64 KiB) and, for a track that has
// carried no samples yet, a=msid.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pontis::webrtc {

struct OfferEdits {
  unsigned maxMessageSize = 0;  // 0: leave the application section alone
  std::string audioMsid;        // "stream track"; empty: leave audio sections alone
};

// Adds the attributes to the media sections that lack them; lines end in CRLF.
std::string editOffer(std::string_view sdp, const OfferEdits& edits);

struct SdpSection {
  std::string kind;   // "audio", "application", …
  std::string mid;    // a=mid, empty when absent
  std::string ufrag;  // a=ice-ufrag of the section, else of the session
};
std::vector<SdpSection> sdpSections(std::string_view sdp);

// The m-line index whose a=mid is `mid`.
std::optional<unsigned> mlineOfMid(std::string_view sdp, std::string_view mid);

}  // namespace pontis::webrtc
