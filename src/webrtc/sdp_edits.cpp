/*
 * Rewrites and reads SDP text. splitLines turns the text into a list of non-empty lines without
 * CR, and both editOffer and sdpSections work on that list. Each "m=" line starts a media section
 * that runs up to the next "m=" line. editOffer copies every line back with CRLF and appends a
 * missing attribute at the end of the section it belongs to. sdpSections records each section's
 * kind, mid and ufrag, and mlineOfMid turns a mid into that section's index.
 */
#include "webrtc/sdp_edits.hpp"

namespace pontis::webrtc {
namespace {

// Drops a trailing CR so LF and CRLF input give the same lines, and skips empty lines:
// "v=0\r\n\r\no=x" gives two lines.
std::vector<std::string_view> splitLines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  while (!sdp.empty()) {
    auto nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    sdp.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view mediaKind(std::string_view mline) {
  mline.remove_prefix(2);  // "m="
  return mline.substr(0, mline.find(' '));
}

// The name must be followed by ':' or end the line, so "msid" does not match "a=msid-semantic:…",
// where the next character is '-'.
bool hasAttr(const std::vector<std::string_view>& lines, size_t from, size_t to, std::string_view name) {
  for (size_t i = from; i < to; i++) {
    std::string_view l = lines[i];
    if (l.starts_with("a=") && l.substr(2).starts_with(name) &&
        (l.size() == 2 + name.size() || l[2 + name.size()] == ':')) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string editOffer(std::string_view sdp, const OfferEdits& edits) {
  const auto lines = splitLines(sdp);
  std::string out;
  out.reserve(sdp.size() + 64);
  auto emit = [&](std::string_view l) {
    out.append(l);
    out.append("\r\n");
  };
  size_t i = 0;
  while (i < lines.size() && !lines[i].starts_with("m=")) emit(lines[i++]);
  while (i < lines.size()) {
    size_t end = i + 1;
    while (end < lines.size() && !lines[end].starts_with("m=")) end++;
    for (size_t k = i; k < end; k++) emit(lines[k]);
    const auto kind = mediaKind(lines[i]);
    // Appended after the section's own lines, so the new attribute stays inside that section.
    if (kind == "application" && edits.maxMessageSize > 0 && !hasAttr(lines, i, end, "max-message-size")) {
      emit("a=max-message-size:" + std::to_string(edits.maxMessageSize));
    }
    if (kind == "audio" && !edits.audioMsid.empty() && !hasAttr(lines, i, end, "msid")) {
      emit("a=msid:" + edits.audioMsid);
    }
    i = end;
  }
  return out;
}

std::vector<SdpSection> sdpSections(std::string_view sdp) {
  std::vector<SdpSection> out;
  std::string sessionUfrag;
  for (auto l : splitLines(sdp)) {
    if (l.starts_with("m=")) {
      out.push_back({std::string(mediaKind(l)), {}, {}});
    } else if (l.starts_with("a=mid:") && !out.empty()) {
      out.back().mid = l.substr(6);
    } else if (l.starts_with("a=ice-ufrag:")) {
      (out.empty() ? sessionUfrag : out.back().ufrag) = l.substr(12);
    }
  }
  for (auto& s : out) {
    // Sections without their own ufrag inherit the session's, or stay empty if there is none.
    if (s.ufrag.empty()) s.ufrag = sessionUfrag;
  }
  return out;
}

std::optional<unsigned> mlineOfMid(std::string_view sdp, std::string_view mid) {
  const auto sections = sdpSections(sdp);
  for (unsigned i = 0; i < sections.size(); i++) {
    if (sections[i].mid == mid) return i;
  }
  return std::nullopt;
}

}  // namespace pontis::webrtc
