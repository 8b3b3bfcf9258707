#include "webrtc/ice_config.hpp"

#include <cctype>

namespace pontis::webrtc {

std::string percentEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

// "scheme:rest" or "scheme://rest" → {scheme lower-cased, rest}.
bool splitUrl(std::string_view url, std::string& scheme, std::string_view& rest) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  scheme.clear();
  for (char c : url.substr(0, colon)) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  // The host part must be there and must not smuggle its own user info.
  return !rest.empty() && rest.find('@') == std::string_view::npos && rest.front() != '?';
}

}  // namespace

GstIceServers toGstIceServers(const std::vector<config::IceServer>& servers) {
  GstIceServers out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      std::string scheme;
      std::string_view rest;
      if (!splitUrl(url, scheme, rest)) {
        out.ignored.push_back(url);
      } else if (scheme == "stun" || scheme == "stuns") {
        if (out.stun.empty()) {
          out.stun = scheme + "://" + std::string(rest);
        } else {
          out.ignored.push_back(url);
        }
      } else if (scheme == "turn" || scheme == "turns") {
        out.turns.push_back(scheme + "://" + percentEscape(server.username) + ":" + percentEscape(server.credential) +
                            "@" + std::string(rest));
      } else {
        out.ignored.push_back(url);
      }
    }
  }
  return out;
}

}  // namespace pontis::webrtc
