// The host's configuration record: built-in defaults, then the YAML overlay,
// then (for the host role) the command-line flags. Read-only once built.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace pontis::config {

struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;    // left out when empty on writing
  std::string Credential;  // left out when empty on writing
};

struct RemoteConfig {
  bool SecureDesktop = true;
  bool WebRTC = true;
  std::vector<ICEServer> ICEServers;
  bool Audio = false;
  bool Video = true;
};

struct SecurityConfig {
  std::string CommandSigning;
  std::map<std::string, std::string> CommandKeys;
  std::string CommandMaxAge;
  std::vector<std::string> TrustLog;
  std::string CanaryResponse;
  bool Honeypot = false;
  bool PlayAlong = false;
  std::vector<std::string> DecoyPaths;
  bool RequireFullCommandHash = false;
  bool RequireSignedConnect = false;
  std::vector<std::string> ManagementPins;
  std::string E2EE;
};

struct AISection {
  bool AllowDangerousExec = false;
  bool AllowCommands = false;
  std::string Approval = "risky";
  std::string Tier;
  std::string Provider;

  // "always" or "all" when Approval is exactly one of those, otherwise "risky".
  std::string ApprovalMode() const;
};

struct Config {
  std::string ServerURL;
  std::string LoginURL;
  int LoopbackPort = 53127;
  int FPS = 15;
  int Quality = 60;
  std::string UpdateURL;
  bool NoUpdate = false;
  std::string Mode = "tray";
  RemoteConfig Remote;
  SecurityConfig Security;
  AISection AI;
};

// The deployment endpoints are build settings.
Config defaultConfig();

// "pontis-remote.yaml" in the machine state directory.
std::string configOverlayPath();

// Applies the overlay file in place. Never fails: a missing file changes
// nothing silently; an unreadable or unparsable one is logged and changes
// nothing at all (no key of a broken file is applied).
void loadConfigOverlay(Config& cfg, const core::Logger& log);
// The same for a given path (the state directory decides the default one).
void loadConfigOverlayFrom(Config& cfg, const std::string& path, const core::Logger& log);

// Trim, fold to lower case, and answer the key when the table has it, else "".
std::string normalizeAIProvider(std::string_view text);
std::string normalizeAITier(std::string_view text);
// Labels for the status UI ("Anthropic (Claude)", "Fast", …); "" when unknown.
std::string aiProviderLabel(std::string_view key);
std::string aiTierLabel(std::string_view key);

// The ICE server record as the worker command line carries it.
std::string encodeICEServers(const std::vector<ICEServer>& servers);

}  // namespace pontis::config
