#include "update/release_policy.hpp"

#include <algorithm>
#include <cstdint>

#include "core/text.hpp"
#include "net/url.hpp"

namespace pontis::update {
namespace {

std::vector<std::string_view> splitDots(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  std::vector<std::string_view> out;
  for (;;) {
    const auto dot = v.find('.');
    out.push_back(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

// A decimal component; anything else (signs, suffixes, overflow) counts as 0.
uint64_t componentValue(std::string_view s) {
  s = core::trimSpace(s);
  if (s.empty()) return 0;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

bool hasDotSegment(std::string_view path) {
  for (;;) {
    const auto slash = path.find('/');
    const std::string lower = core::asciiLower(path.substr(0, slash));
    if (lower == "." || lower == ".." || lower == "%2e" || lower == "%2e." || lower == ".%2e" || lower == "%2e%2e") {
      return true;
    }
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  const auto pa = splitDots(a);
  const auto pb = splitDots(b);
  const size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = i < pa.size() ? componentValue(pa[i]) : 0;
    const uint64_t y = i < pb.size() ? componentValue(pb[i]) : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

bool urlAllowed(std::string_view url, const std::vector<std::string>& prefixes) {
  auto u = net::parseUrl(url);
  if (!u || hasDotSegment(u->path)) return false;
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
    if (p.empty() || !url.starts_with(p)) return false;
    if (p.back() == '/' || url.size() == p.size()) return true;
    const char next = url[p.size()];
    return next == '/' || next == '?' || next == '#';
  });
}

core::Status releaseAcceptable(std::string_view running, std::string_view candidate, std::string_view url,
                               std::string_view sha256, const std::vector<std::string>& allowedPrefixes) {
  if (running.empty() || running == "dev" || candidate.empty() || compareVersions(candidate, running) <= 0) {
    return core::fail("not newer than the running version");
  }
  if (auto st = net::requireHttps(url); !st) return core::failWrap("download", st.error());
  if (core::trimSpace(sha256).size() != 64) return core::fail("manifest entry has no SHA-256");
  if (!urlAllowed(url, allowedPrefixes)) return core::fail("download URL is outside the allowed prefixes");
  return core::ok();
}

}  // namespace pontis::update
