// The worker command line: what the host writes and the worker reads back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace pontis::host {

// A session's parameters as the worker command line carries them.
struct WorkerParams {
  std::string SessionID;
  int FPS = 0, Quality = 0, MaxWidth = 0, Monitor = 0;
  std::string Mode, Task, Safety, Provider;
  std::string ServerURL;  // empty: the fallback base URL is used
  std::string AIToken;
  int MaxSteps = 0, MaxSeconds = 0, GateTimeout = 0;
  bool Audio = false, Video = false;
  // No list configured travels as null.
  std::optional<std::vector<config::ICEServer>> ICEServers;
};

// The full command line, executable first: 21 texts, 18 more for the autonomous mode.
std::vector<std::string> WorkerArgv(const std::string& exe, const std::string& mqServer, const std::string& ticket,
                                    const std::string& fallbackBaseURL, bool webrtc, const WorkerParams& p);

// The ICE list as the command line carries it: URLs, Username, Credential, all present.
std::string encodeWorkerICE(const std::optional<std::vector<config::ICEServer>>& servers);

inline constexpr const char* kExecGranted = "--exec=granted";
inline constexpr const char* kExecAsk = "--exec=ask";
inline constexpr const char* kExecOff = "--exec=off";

// The exec argument of a worker started for a connect request.
std::string ExecArgFor(bool attended, bool ownerAIExec, bool allowCommands);

}  // namespace pontis::host
