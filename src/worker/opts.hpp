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
  std::function<bool()> Granted;
  std::function<bool()> AskSession;
  std::function<void(const std::string&)> OnCommand;
};

inline constexpr const char* kModeAutonomous = "autonomous";

// What the assistant of an autonomous session is asked to do, and with what.
struct AssistantOpts {
  std::string Task, Safety, Provider, Tier;
  std::string ServerURL;
  std::string AIToken;
  int MaxSteps = 0, MaxSeconds = 0, GateTimeoutSeconds = 0;
  bool AllowDangerous = false;
  std::map<std::string, std::string> Secrets;
};

// The options of one session, as the worker's command line gives them.
struct Opts {
  std::string MQServer;
  std::string SessionID;
  std::string Ticket;
  int FPS = 0;
  int Quality = 0;
  int MaxWidth = 0;
  int Monitor = 0;
  std::string Mode;
  AssistantOpts Assistant;
  bool WebRTC = false;
  std::vector<config::ICEServer> ICEServers;
  bool Audio = false;
  bool Video = false;  // carried; no video track is offered
  std::optional<ExecHost> Exec;
  std::optional<core::Logger> Log;

  bool autonomous() const { return Mode == kModeAutonomous; }
};

// Frame rate 1..30, else 15; quality 1..100, else 60.
inline int effectiveFPS(int fps) { return fps >= 1 && fps <= 30 ? fps : 15; }
inline int effectiveQuality(int q) { return q >= 1 && q <= 100 ? q : 60; }

}  // namespace pontis::worker
