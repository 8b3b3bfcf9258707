// The options of one session worker. What a feature needs beyond them (the
// command hooks, the assistant's settings) reaches the feature where the
// session is composed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/log.hpp"

namespace pontis::worker {

inline constexpr const char* kModeAutonomous = "autonomous";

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
  bool webRtc = false;
  std::vector<config::IceServer> iceServers;
  bool audio = false;
  bool video = false;  // carried; no video track is offered
  std::optional<core::Logger> log;

  bool autonomous() const { return mode == kModeAutonomous; }
};

// Frame rate 1..30, else 15; quality 1..100, else 60.
inline int effectiveFps(int fps) { return fps >= 1 && fps <= 30 ? fps : 15; }
inline int effectiveQuality(int q) { return q >= 1 && q <= 100 ? q : 60; }

}  // namespace pontis::worker
