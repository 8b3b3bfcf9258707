// The options of one session worker and the host's consent hooks for commands.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/log.hpp"

namespace pontis::worker {

// A missing operation means "not offered".
struct ExecHost {
  std::function<bool()> granted;
  std::function<bool()> askSession;
  std::function<void(const std::string&)> onCommand;
};

inline constexpr const char* kModeAutonomous = "autonomous";

// What the assistant of an autonomous session is asked to do, and with what.
struct AssistantOpts {
  std::string task, safety, provider, tier;
  std::string serverUrl;
  std::string aiToken;
  int maxSteps = 0, maxSeconds = 0, gateTimeoutSeconds = 0;
  bool allowDangerous = false;
  std::map<std::string, std::string> secrets;
};

// The options of one session, as the worker's command line gives them.
struct Opts {
  std::string mqServer;
  std::string sessionId;
  std::string ticket;
  int fps = 0;
  int quality = 0;
  int maxWidth = 0;
  int monitor = 0;
  std::string mode;
  AssistantOpts assistant;
  bool webRtc = false;
  std::vector<config::IceServer> iceServers;
  bool audio = false;
  bool video = false;  // carried; no video track is offered
  std::optional<ExecHost> exec;
  std::optional<core::Logger> log;

  bool autonomous() const { return mode == kModeAutonomous; }
};

// Frame rate 1..30, else 15; quality 1..100, else 60.
inline int effectiveFps(int fps) { return fps >= 1 && fps <= 30 ? fps : 15; }
inline int effectiveQuality(int q) { return q >= 1 && q <= 100 ? q : 60; }

}  // namespace pontis::worker
