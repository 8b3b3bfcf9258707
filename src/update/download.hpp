// Fetches a release binary into a file with its SHA-256 checked on the way.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"

namespace pontis::update {

// Largest download when the manifest gives no size.
inline constexpr int64_t kDownloadCap = int64_t(512) << 20;

struct DownloadOptions {
  // Tests add their CA here; the time-out is the download's own.
  net::HttpClientOptions http;
  std::chrono::seconds timeout{300};
  // The body may not be longer; zero or less means kDownloadCap.
  int64_t maxBytes = 0;
};

// GET url (at most 4 redirects, never from https to another scheme) into
// dest, which is unlinked first and created anew, exclusively, without
// following a link, mode 0700, and synced before it is closed. With a
// non-empty expected hash the lower-case hex digest must equal it ignoring
// case. On any failure nothing is left at dest. Errors: "HTTP GET: …",
// "unexpected HTTP status N", "create dest file: …", "stream to file: …",
// "close dest file: …", "SHA256 mismatch: expected X, got Y".
core::Status downloadBinary(const core::Context& ctx, const std::string& url, const std::string& dest,
                            const std::string& expectedSha256, const DownloadOptions& opts = {});

}  // namespace pontis::update
