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

std::string encodeCandidateInit(const CandidateInit& c);
core::Result<CandidateInit> decodeCandidateInit(std::string_view json);

}  // namespace pontis::webrtc
