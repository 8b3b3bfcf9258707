// The update the host runs once when it starts: check the signed manifest,
// and when a newer release is there, download and verify it and restart into
// it — or, for a packaged install, say that the package manager updates it.
#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"
#include "update/apply.hpp"

namespace pontis::update {

// The downloaded release, beside the running executable.
inline constexpr const char* kDownloadName = "pontis-remote-new.exe";
// Set in the environment of the process restarted into a new release.
inline constexpr const char* kUpdatedToEnv = "PONTIS_REMOTE_UPDATED_TO";

struct LaunchOptions {
  std::string manifestUrl;
  bool noUpdate = false;
  // Standard base64 of the Ed25519 key the manifest must be signed with; an
  // empty or invalid key disables the update.
  std::string signingKey;
  std::string executablePath;                // empty: this process's own
  std::string buildVersion;                  // empty: the embedded version
  net::HttpClientOptions http;               // tests add their CA here
  std::vector<std::string> builtinPrefixes;  // empty: the build's
  PackageOwner packageOwner;                 // empty: dpkg's file lists
  Restart restart;                           // empty: exec the new binary
};

// The build's settings with the configuration's manifest URL and NoUpdate.
void checkAndApplyOnLaunch(const core::Context& ctx, const core::Logger& log, const config::Config& cfg);

// Never fails: every outcome is a log line and the caller goes on (unless the
// process was replaced by the new release).
void checkAndApplyOnLaunchWith(const core::Context& ctx, const core::Logger& log, const LaunchOptions& opts);

}  // namespace pontis::update
