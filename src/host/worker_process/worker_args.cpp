#include "host/worker_process/worker_args.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "core/flags.hpp"
#include "core/json.hpp"
#include "platform/dialog.hpp"
#include "worker/input_loop.hpp"

namespace pontis::host {

std::optional<std::string> processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

core::Result<std::vector<config::IceServer>> decodeWorkerIce(std::string_view text) {
  auto v = core::json::parse(text);
  if (!v) return core::fail(v.error());
  std::vector<config::IceServer> out;
  if (v->is_null()) return out;
  if (!v->is_array())
    return core::fail("json: cannot unmarshal " + std::string(v->type_name()) + " into a list of ICE servers");
  for (const auto& item : *v) {
    config::IceServer s;
    if (item.is_null()) {
      out.push_back(s);
      continue;
    }
    if (!item.is_object())
      return core::fail("json: cannot unmarshal " + std::string(item.type_name()) + " into an ICE server");
    core::json::ObjectReader r(item);
    r.strings("URLs", s.urls).str("Username", s.username).str("Credential", s.credential);
    if (!r.ok()) return core::fail(r.error());
    out.push_back(std::move(s));
  }
  return out;
}

std::string execSessionPrompt() {
  std::string text =
      "Your supporter's AI assistant wants to run commands and use a browser on this computer. Allow for this session?";
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name && *pw->pw_name) {
    text += "\n\nCommands will run as: ";
    text += pw->pw_name;
  }
  return text;
}

std::optional<worker::ExecHost> execHostForMode(const std::string& mode,
                                                std::function<bool(const std::string&, const std::string&)> ask) {
  if (mode == "ask") {
    worker::ExecHost h;
    h.askSession = [ask = std::move(ask)] {
      return worker::withInputSuppressed([&] { return ask("AI Support — allow commands?", execSessionPrompt()); });
    };
    return h;
  }
  if (mode == "granted") {
    worker::ExecHost h;
    h.granted = [] { return true; };
    return h;
  }
  return std::nullopt;
}

std::optional<worker::ExecHost> execHostForMode(const std::string& mode) {
  return execHostForMode(
      mode, [](const std::string& title, const std::string& msg) { return platform::askYesNoDialog(title, msg); });
}

core::Status parseWorkerArgs(const std::vector<std::string>& args, worker::Opts& out, const EnvLookup& env) {
  out = worker::Opts{};
  worker::Opts o;
  std::string ice, exec;
  core::FlagSet fs("remote-worker");
  fs.stringVar(&o.mqServer, "mq", "", "tavira-mq server URL");
  fs.stringVar(&o.sessionId, "session", "", "remote session id");
  fs.stringVar(&o.ticket, "ticket", "", "one-time agent ticket");
  fs.intVar(&o.fps, "fps", 15, "capture frames per second");
  fs.intVar(&o.quality, "quality", 60, "JPEG quality 1-100");
  fs.intVar(&o.maxWidth, "max-width", 0, "downscale cap px (0 = default 1280)");
  fs.intVar(&o.monitor, "monitor", 0, "initial display id (0=primary)");
  fs.stringVar(&o.mode, "mode", "", "session mode (autonomous)");
  fs.stringVar(&o.assistant.task, "task", "", "autonomous task");
  fs.stringVar(&o.assistant.safety, "safety", "", "unattended | gate-risky");
  fs.stringVar(&o.assistant.provider, "provider", "", "computer-use provider (autonomous)");
  fs.stringVar(&o.assistant.serverUrl, "server", "", "pontis-server base URL for the AI relay");
  fs.stringVar(&o.assistant.aiToken, "ai-token", "", "AI session token");
  fs.intVar(&o.assistant.maxSteps, "max-steps", 0, "autonomous step budget");
  fs.intVar(&o.assistant.maxSeconds, "max-seconds", 0, "autonomous wall-clock budget");
  fs.intVar(&o.assistant.gateTimeoutSeconds, "gate-timeout", 0, "seconds to wait on a risky-action gate");
  fs.boolVar(&o.webRtc, "webrtc", false, "enable Tier-2 WebRTC DataChannel path (human viewer sessions)");
  fs.stringVar(&ice, "ice", "", "JSON-encoded list of ICE servers for WebRTC");
  fs.boolVar(&o.audio, "audio", false,
             "enable Tier-3b system audio (G.711/PCMU track; requires --webrtc, human sessions only)");
  fs.boolVar(&o.video, "video", false, "enable Tier-3b H.264 video track (requires --webrtc, human sessions only)");
  fs.stringVar(&exec, "exec", "",
               "supervised AI commands: granted (standing consent) | ask (prompt the person once per session); off or "
               "empty = not offered");
  if (auto st = fs.parse(args); !st) return st;

  if (!fs.wasSet("ticket")) o.ticket = env(kEnvTicket).value_or("");
  if (!fs.wasSet("ai-token")) o.assistant.aiToken = env(kEnvAiToken).value_or("");
  if (!fs.wasSet("ice")) ice = env(kEnvIce).value_or("");

  if (o.mqServer.empty() || o.sessionId.empty() || o.ticket.empty()) {
    return core::fail("--mq, --session and --ticket are required");
  }
  if (!ice.empty()) {
    auto servers = decodeWorkerIce(ice);
    if (!servers) return core::fail("--ice: " + servers.error().message());
    o.iceServers = std::move(*servers);
  }
  o.exec = execHostForMode(exec);
  out = std::move(o);
  return {};
}

}  // namespace pontis::host
