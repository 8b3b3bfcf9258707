// The worker command line: what the host writes and the worker reads back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace pontis::host {

// A session's parameters as the worker command line carries them.
struct WorkerParams {
  std::string sessionId;
  int fps = 0, quality = 0, maxWidth = 0, monitor = 0;
  std::string mode, task, safety, provider;
  std::string serverUrl;  // empty: the fallback base URL is used
  std::string aiToken;
  int maxSteps = 0, maxSeconds = 0, gateTimeout = 0;
  // The host's approval mode for the assistant's actions; empty: none configured.
  std::string approval;
  bool audio = false, video = false;
  // No list configured travels as null.
  std::optional<std::vector<config::IceServer>> iceServers;
};

// The full command line, executable first: 21 texts, 18 more for the autonomous
// mode and then "--approval=<mode>" when an approval mode is set.
std::vector<std::string> workerArgv(const std::string& exe, const std::string& mqServer, const std::string& ticket,
                                    const std::string& fallbackBaseUrl, bool webrtc, const WorkerParams& p);

// The ICE list as the command line carries it: URLs, Username, Credential, all present.
std::string encodeWorkerIce(const std::optional<std::vector<config::IceServer>>& servers);

inline constexpr const char* kExecGranted = "--exec=granted";
inline constexpr const char* kExecAsk = "--exec=ask";
inline constexpr const char* kExecOff = "--exec=off";

// The exec argument of a worker started for a connect request.
std::string execArgFor(bool attended, bool ownerAiExec, bool allowCommands);

}  // namespace pontis::host
