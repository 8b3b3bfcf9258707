// A repository's latest release as the repository host's REST API describes
// it. Such a release carries no SHA-256 and no size, so the launch-time update
// never takes one.
#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"
#include "update/release_info.hpp"

namespace pontis::update {

// The answer of ".../releases/latest": the tag without one leading "v", the
// first asset URL ending in ".exe" (empty when none), the notes cut to 500
// bytes, the publication time. Errors: "github: decode response: …".
core::Result<ReleaseInfo> parseGitHubRelease(std::string_view body);

// GET url with the API's Accept header. Errors: "github: build request: …",
// "github: HTTP request: …", "github: unexpected status N", and the decoding's.
core::Result<ReleaseInfo> fetchGitHubFromUrl(const core::Context& ctx, const net::HttpClient& client,
                                             const std::string& url);

// RFC 3339 ("2026-01-02T03:04:05Z", fractions and offsets allowed).
core::Result<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text);

}  // namespace pontis::update
