// The update settings and what a release source answers about the current release.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pontis::update {

struct UpdateConfig {
  std::string source;         // "gcs" or "url" (a manifest), "github", "disabled"
  std::string repo;           // the manifest's URL, or owner/name for "github"
  std::string channel;        // empty: "stable"
  std::string checkInterval;  // a duration text such as "24h"
  bool autoApply = false;
  std::string signingKey;  // standard base64 of a 32-byte Ed25519 public key
  std::vector<std::string> allowedUrlPrefixes;
};

struct ReleaseInfo {
  std::string version;
  std::string url;
  std::string sha256;
  int64_t sizeBytes = 0;
  std::string changelog;
  std::chrono::system_clock::time_point publishedAt{};
  std::string trayUrl;
  std::string traySha256;
  int64_t traySizeBytes = 0;
  std::vector<std::string> allowedUrlPrefixes;  // filled by the checker; never serialised
};

}  // namespace pontis::update
