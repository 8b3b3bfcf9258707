// One ICE candidate in the W3C RTCIceCandidateInit JSON form, as "rtc.ice" carries it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace pontis::webrtc {

struct CandidateInit {
  std::string candidate;  // "candidate:…"; empty marks the end of candidates
  std::optional<std::string> sdpMid;
  std::optional<unsigned> sdpMLineIndex;
  std::string usernameFragment;
};

std::string encode_candidate_init(const CandidateInit& c);
core::Result<CandidateInit> decode_candidate_init(std::string_view json);

}  // namespace pontis::webrtc
