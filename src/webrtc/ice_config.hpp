// ICE servers as the worker is given them (W3C RTCIceServer form), turned into
// the URIs webrtcbin takes: one STUN server and any number of TURN servers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace pontis::webrtc {

struct GstIceServers {
  std::string stun;                  // "stun://host:port", empty when none
  std::vector<std::string> turns;    // "turn://user:pass@host:port?transport=udp"
  std::vector<std::string> ignored;  // urls that are neither, or a second STUN server
};

// Percent-escapes everything but RFC 3986 unreserved characters.
std::string percentEscape(std::string_view s);

GstIceServers toGstIceServers(const std::vector<config::IceServer>& servers);

}  // namespace pontis::webrtc
