/*
 * Writes the worker command line the host launches. workerArgv lays out the fixed flags, appends
 * the autonomous ones only for that mode, and encodes the ICE list as JSON that decodeWorkerIce in
 * the worker reads back. execArgFor picks the --exec argument from the consent flags of a connect
 * request.
 */
#include "host/worker_process/worker_argv.hpp"

#include "core/json.hpp"

namespace pontis::host {

std::string encodeWorkerIce(const std::optional<std::vector<config::IceServer>>& servers) {
  // No list travels as JSON null, which the worker decodes to an empty list; an empty vector gives
  // "[]".
  if (!servers) return "null";
  std::string out = "[";
  for (size_t i = 0; i < servers->size(); ++i) {
    const auto& s = (*servers)[i];
    if (i) out += ",";
    core::json::ObjectWriter w;
    w.strings("URLs", s.urls).str("Username", s.username).str("Credential", s.credential);
    out += std::move(w).finish();
  }
  return out + "]";
}

std::vector<std::string> workerArgv(const std::string& exe, const std::string& mqServer, const std::string& ticket,
                                    const std::string& fallbackBaseUrl, bool webrtc, const WorkerParams& p) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  std::vector<std::string> argv{
      exe,
      "remote-worker",
      "--mq",
      mqServer,
      "--session",
      p.sessionId,
      "--ticket",
      ticket,
      "--fps",
      std::to_string(p.fps),
      "--quality",
      std::to_string(p.quality),
      "--max-width",
      std::to_string(p.maxWidth),
      "--monitor",
      std::to_string(p.monitor),
      "--webrtc=" + b(webrtc),
      "--ice",
      encodeWorkerIce(p.iceServers),
      "--audio=" + b(p.audio),
      "--video=" + b(p.video),
  };
  if (p.mode == "autonomous") {
    // An empty serverUrl is replaced by fallbackBaseUrl, so --server names a relay base even when
    // the session gave none.
    const std::vector<std::string> tail{
        "--mode",         "autonomous",
        "--task",         p.task,
        "--safety",       p.safety,
        "--provider",     p.provider,
        "--server",       p.serverUrl.empty() ? fallbackBaseUrl : p.serverUrl,
        "--ai-token",     p.aiToken,
        "--max-steps",    std::to_string(p.maxSteps),
        "--max-seconds",  std::to_string(p.maxSeconds),
        "--gate-timeout", std::to_string(p.gateTimeout),
    };
    argv.insert(argv.end(), tail.begin(), tail.end());
    // Left out rather than sent empty, so the worker's approval mode stays unconfigured.
    if (!p.approval.empty()) argv.push_back("--approval=" + p.approval);
  }
  return argv;
}

// The owner's standing consent wins. Otherwise an unattended session gets off, and an attended one
// gets granted when commands are allowed, else ask; attended, no owner consent and not allowed
// gives --exec=ask.
std::string execArgFor(bool attended, bool ownerAiExec, bool allowCommands) {
  if (ownerAiExec) return kExecGranted;
  if (!attended) return kExecOff;
  return allowCommands ? kExecGranted : kExecAsk;
}

}  // namespace pontis::host
