/*
 * Builds the remote-worker command line that ParseWorkerArgs reads: fixed flags for every session,
 * a tail for the autonomous mode, and the ICE list as JSON.
 */
#include "host/worker_argv.hpp"

#include "core/json.hpp"

namespace pontis::host {

// Example: no list gives "null", an empty list gives "[]", and two servers give "[{...},{...}]",
// each object holding all three fields.
std::string encodeWorkerICE(const std::optional<std::vector<config::ICEServer>>& servers) {
  if (!servers) return "null";
  std::string out = "[";
  for (size_t i = 0; i < servers->size(); ++i) {
    const auto& s = (*servers)[i];
    if (i) out += ",";
    core::json::ObjectWriter w;
    w.strings("URLs", s.URLs).str("Username", s.Username).str("Credential", s.Credential);
    out += std::move(w).finish();
  }
  return out + "]";
}

std::vector<std::string> WorkerArgv(const std::string& exe, const std::string& mqServer, const std::string& ticket,
                                    const std::string& fallbackBaseURL, bool webrtc, const WorkerParams& p) {
  // Booleans are written as one token, such as --webrtc=true, rather than a flag followed by a
  // separate value.
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  std::vector<std::string> argv{
      exe,
      "remote-worker",
      "--mq", mqServer,
      "--session", p.SessionID,
      "--ticket", ticket,
      "--fps", std::to_string(p.FPS),
      "--quality", std::to_string(p.Quality),
      "--max-width", std::to_string(p.MaxWidth),
      "--monitor", std::to_string(p.Monitor),
      "--webrtc=" + b(webrtc),
      "--ice", encodeWorkerICE(p.ICEServers),
      "--audio=" + b(p.Audio),
      "--video=" + b(p.Video),
  };
  // Only the exact mode "autonomous" adds the tail. Any other mode sends none of the assistant
  // flags, not even --mode.
  if (p.Mode == "autonomous") {
    const std::vector<std::string> tail{
        "--mode", "autonomous",
        "--task", p.Task,
        "--safety", p.Safety,
        "--provider", p.Provider,
        "--server", p.ServerURL.empty() ? fallbackBaseURL : p.ServerURL,
        "--ai-token", p.AIToken,
        "--max-steps", std::to_string(p.MaxSteps),
        "--max-seconds", std::to_string(p.MaxSeconds),
        "--gate-timeout", std::to_string(p.GateTimeout),
    };
    argv.insert(argv.end(), tail.begin(), tail.end());
  }
  return argv;
}

// Owner consent wins over everything else. Otherwise an unattended session gets off, and an
// attended one gets granted or ask depending on allowCommands. Example: attended, no owner
// consent, allowCommands false gives --exec=ask.
std::string ExecArgFor(bool attended, bool ownerAIExec, bool allowCommands) {
  if (ownerAIExec) return kExecGranted;
  if (!attended) return kExecOff;
  return allowCommands ? kExecGranted : kExecAsk;
}

}  // namespace pontis::host
