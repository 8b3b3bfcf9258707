// The options of one session worker and the host's consent hooks for commands.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/channel.hpp"
#include "core/log.hpp"
#include "mq/session_records.hpp"
#include "platform/display.hpp"
#include "worker/input_loop.hpp"
#include "worker/peer_link.hpp"
#include "worker/selectors.hpp"

namespace pontis::worker {

// A missing operation means "not offered".
struct ExecHost {
  std::function<bool()> Granted;
  std::function<bool()> AskSession;
  std::function<void(const std::string&)> OnCommand;
};

inline constexpr const char* kModeAutonomous = "autonomous";

// What the session hands the assistant loop of an autonomous session.
struct AutonomousIO {
  frameHolder* frames = nullptr;                    // the latest frame and its display
  std::function<void(inputEvent)> sendInput;        // the input enqueue
  std::function<core::Status(const mq::AiStep&)> emitStep;  // "ai.step"
  core::Channel<std::string>* control = nullptr;    // "remote.control" actions, room for 8
  core::Logger log;
  monitorSel* monitor = nullptr;
  std::vector<platform::Display> displays;
};
struct Opts;
using AILoopFn = std::function<void(const core::Context&, const Opts&, const AutonomousIO&)>;

struct Opts {
  std::string MQServer;
  std::string SessionID;
  std::string Ticket;
  int FPS = 0;
  int Quality = 0;
  int MaxWidth = 0;
  int Monitor = 0;
  std::string Mode;
  std::string Task, Safety, Provider, Tier;
  std::string ServerURL;
  std::string AIToken;
  int MaxSteps = 0, MaxSeconds = 0, GateTimeoutSeconds = 0;
  bool AllowDangerous = false;
  std::map<std::string, std::string> Secrets;
  bool WebRTC = false;
  std::vector<config::ICEServer> ICEServers;
  bool Audio = false;
  bool Video = false;  // carried; no video track is offered
  std::optional<ExecHost> Exec;
  std::optional<core::Logger> Log;

  // How peers are made; empty in a build without WebRTC.
  PeerBackend Peers;
  // The assistant loop of an autonomous session; none in a build without it.
  AILoopFn RunAILoop;

  bool autonomous() const { return Mode == kModeAutonomous; }
};

// Frame rate 1..30, else 15; quality 1..100, else 60.
inline int effectiveFPS(int fps) { return fps >= 1 && fps <= 30 ? fps : 15; }
inline int effectiveQuality(int q) { return q >= 1 && q <= 100 ? q : 60; }

}  // namespace pontis::worker
