/*
 * Turns a repository host's latest-release JSON into a ReleaseInfo and fetches that JSON over
 * HTTP. parseGitHubRelease reads the tag, notes, publication time and assets with readers that
 * treat absent or null members as empty, and converts the time with parseRfc3339.
 * fetchGitHubFromUrl checks that the URL parses, GETs it through redirects, and passes only a 200
 * body to the parser.
 */
#include "update/github_release.hpp"

#include <fmt/format.h>

#include <ctime>

#include "core/json.hpp"
#include "net/url.hpp"
#include "update/release_http.hpp"

namespace pontis::update {
namespace {

// substr counts bytes, so the cut can split a multi-byte character at the end.
constexpr size_t kChangelogBytes = 500;

core::Error decodeError(std::string what) {
  return core::Error::wrap("github: decode response", core::Error(std::move(what)));
}

// Reads exactly n ASCII digits at pos into out; fails when the text is too short or any character
// is not a digit. For example, "2026-…" at pos 0 with n 4 gives 2026.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// An absent or null member leaves out unchanged; any other non-string value is an error.
core::Status readString(const core::json::Value& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return core::ok();
  if (!it->is_string()) return core::fail(decodeError(std::string("member \"") + key + "\" is not a string"));
  out = it->get<std::string>();
  return core::ok();
}

}  // namespace

core::Result<std::chrono::system_clock::time_point> parseRfc3339(std::string_view s) {
  int year, mon, day, hour, min, sec;
  // Fixed layout YYYY-MM-DDTHH:MM:SS. The length is tested before each separator is read, so short
  // input fails instead of indexing past the end.
  const bool shape = digits(s, 0, 4, year) && s.size() > 4 && s[4] == '-' && digits(s, 5, 2, mon) && s.size() > 7 &&
                     s[7] == '-' && digits(s, 8, 2, day) && s.size() > 10 && (s[10] == 'T' || s[10] == 't') &&
                     digits(s, 11, 2, hour) && s.size() > 13 && s[13] == ':' && digits(s, 14, 2, min) &&
                     s.size() > 16 && s[16] == ':' && digits(s, 17, 2, sec);
  // Each field is only range-checked on its own; a seconds value of 60 is rejected.
  if (!shape || mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59) {
    return core::fail("parsing time " + std::string(s) + ": not RFC 3339");
  }
  size_t pos = 19;
  std::chrono::nanoseconds frac{0};
  // Fraction digits are weighted 10^8, 10^7 and so on: ".5" adds 500 ms and ".123" adds 123 ms.
  // Digits past the ninth get scale 0 and add nothing; a dot with no digits fails.
  if (pos < s.size() && s[pos] == '.') {
    int64_t scale = 100000000;
    size_t n = 0;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++n) {
      frac += std::chrono::nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
    }
    if (n == 0) return core::fail("parsing time " + std::string(s) + ": not RFC 3339");
  }
  int offset = 0;
  // The empty branch is UTC: a "Z" or "z" must be the last character, and the offset stays 0.
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return core::fail("parsing time " + std::string(s) + ": bad offset");
    }
    // Signed offset in seconds: "+05:30" gives 19800, which is subtracted below, so 10:00+05:30
    // becomes 04:30 UTC.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
  } else {
    return core::fail("parsing time " + std::string(s) + ": not RFC 3339");
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the broken-down fields as UTC.
  const time_t t = ::timegm(&tm);
  return std::chrono::system_clock::from_time_t(t - offset) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(frac);
}

core::Result<ReleaseInfo> parseGitHubRelease(std::string_view body) {
  auto v = core::json::parse(body);
  if (!v) return core::fail(core::Error::wrap("github: decode response", v.error()));
  if (!v->is_object()) return core::fail(decodeError("not a JSON object"));
  std::string tag, notes, published;
  for (auto [key, out] : {std::pair{"tag_name", &tag}, {"body", &notes}, {"published_at", &published}}) {
    if (auto st = readString(*v, key, *out); !st) return std::unexpected(st.error());
  }
  ReleaseInfo info;
  // Only one leading "v" is stripped: "v1.2.3" becomes "1.2.3", and "vv1" becomes "v1".
  info.version = tag.starts_with('v') ? tag.substr(1) : tag;
  info.changelog = notes.substr(0, kChangelogBytes);
  if (!published.empty()) {
    auto t = parseRfc3339(published);
    if (!t) return core::fail(core::Error::wrap("github: decode response", t.error()));
    info.publishedAt = *t;
  }
  // The first asset URL ending in ".exe" wins and the loop stops, so assets after it are never
  // type-checked.
  if (auto assets = v->find("assets"); assets != v->end() && !assets->is_null()) {
    if (!assets->is_array()) return core::fail(decodeError("member \"assets\" is not an array"));
    for (const auto& a : *assets) {
      if (!a.is_object()) return core::fail(decodeError("an asset is not an object"));
      std::string url;
      if (auto st = readString(a, "browser_download_url", url); !st) return std::unexpected(st.error());
      if (url.ends_with(".exe")) {
        info.url = url;
        break;
      }
    }
  }
  return info;
}

core::Result<ReleaseInfo> fetchGitHubFromUrl(const core::Context& ctx, const net::HttpClient& client,
                                             const std::string& url) {
  // The parse only rejects a malformed URL before any request is sent.
  if (auto u = net::parseUrl(url); !u) return core::failWrap("github: build request", u.error());
  auto reply = getFollowingRedirects(ctx, client, url,
                                     {{"User-Agent", kUserAgent}, {"Accept", "application/vnd.github+json"}}, {});
  if (!reply) return core::failWrap("github: HTTP request", reply.error());
  if (reply->status != 200) return core::fail(fmt::format("github: unexpected status {}", reply->status));
  return parseGitHubRelease(reply->body);
}

}  // namespace pontis::update
