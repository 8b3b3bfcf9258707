// Finds the current release of a component: from a signed release manifest,
// from a repository's latest release, or nowhere ("disabled"). Fetches only
// metadata; downloading and applying is the launch-time update's job.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"
#include "update/release_info.hpp"

namespace pontis::update {

inline constexpr size_t kManifestReadLimit = 4u << 20;
inline constexpr size_t kSignatureReadLimit = 4096;

struct CheckerOptions {
  core::Logger log;
  // Time-out forced to 10 s per request; tests add their CA here.
  net::HttpClientOptions http;
  // API and web hosts of the repository release source (build settings).
  std::string githubApiUrl;
  std::string githubWebUrl;
  // The built-in allowed download prefixes (a build setting).
  std::vector<std::string> builtinPrefixes;
};

// The build's defaults for the options above.
CheckerOptions defaultCheckerOptions(core::Logger log = {});

class Checker {
 public:
  explicit Checker(UpdateConfig cfg, CheckerOptions opts = defaultCheckerOptions());

  // The current release, from the cache when not forced and younger than the
  // check interval (24h when it does not parse). No result and no error for
  // the source "disabled". Errors are returned and not cached.
  core::Result<std::optional<ReleaseInfo>> check(const core::Context& ctx, bool force);

  // Built-in prefixes, then the repository's download root ("github") or the
  // manifest-implied prefix (any other source), then the settings' own.
  std::vector<std::string> allowedUrlPrefixes() const;

  std::string component;  // empty: "app"
  std::string channel;    // overrides the settings' channel when set
  bool autoApply = false;

 private:
  core::Result<ReleaseInfo> fetchManifest(const core::Context& ctx) const;
  core::Status verifyManifestSignature(const core::Context& ctx, std::string_view manifest) const;
  core::Result<ReleaseInfo> fetchGitHub(const core::Context& ctx) const;
  std::string signingKey() const;

  UpdateConfig cfg_;
  CheckerOptions opts_;
  net::HttpClient client_;
  std::optional<ReleaseInfo> cached_;
  std::chrono::steady_clock::time_point checkedAt_{};
  std::mutex mu_;
};

}  // namespace pontis::update
