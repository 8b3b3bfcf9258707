// The host's configuration record: built-in defaults, then the YAML overlay,
// then (for the host role) the command-line flags. Read-only once built.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace pontis::config {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;    // left out when empty on writing
  std::string credential;  // left out when empty on writing
};

struct RemoteConfig {
  bool secureDesktop = true;
  bool webRtc = true;
  std::vector<IceServer> iceServers;
  bool audio = false;
  bool video = true;
};

struct SecurityConfig {
  std::string commandSigning;
  std::map<std::string, std::string> commandKeys;
  std::string commandMaxAge;
  std::vector<std::string> trustLog;
  std::string canaryResponse;
  bool honeypot = false;
  bool playAlong = false;
  std::vector<std::string> decoyPaths;
  bool requireFullCommandHash = false;
  bool requireSignedConnect = false;
  std::vector<std::string> managementPins;
  std::string e2Ee;
};

struct AiSection {
  bool allowDangerousExec = false;
  bool allowCommands = false;
  std::string approval = "risky";
  std::string tier;
  std::string provider;

  // "always" or "all" when Approval is exactly one of those, otherwise "risky".
  std::string approvalMode() const;
};

struct Config {
  std::string serverUrl;
  std::string loginUrl;
  int loopbackPort = 53127;
  int fps = 15;
  int quality = 60;
  std::string updateUrl;
  bool noUpdate = false;
  std::string mode = "tray";
  RemoteConfig remote;
  SecurityConfig security;
  AiSection ai;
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
std::string normalizeAiProvider(std::string_view text);
std::string normalizeAiTier(std::string_view text);
// Labels for the status UI ("Anthropic (Claude)", "Fast", …); "" when unknown.
std::string aiProviderLabel(std::string_view key);
std::string aiTierLabel(std::string_view key);

// The ICE server record as the worker command line carries it.
std::string encodeIceServers(const std::vector<IceServer>& servers);

}  // namespace pontis::config
