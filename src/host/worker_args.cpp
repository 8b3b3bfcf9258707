/*
 * Reads the remote-worker command line back into worker::Opts. Flags give every option, and the
 * ticket, AI token and ICE list fall back to environment variables, looked up through the given
 * EnvLookup, when their flags are absent. The ICE list arrives as JSON and is decoded into
 * ICEServer entries. The exec mode picks an ExecHost: one that asks the person once per session,
 * one with standing consent, or none.
 */
#include "host/worker_args.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "core/flags.hpp"
#include "core/json.hpp"
#include "platform/dialog.hpp"
#include "worker/input_loop.hpp"

namespace pontis::host {

// An unset variable answers nullopt, unlike a set but empty one, which answers an empty string.
std::optional<std::string> processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Accepts what encodeWorkerICE writes: null gives an empty list, an array gives one server per
// element, and a null element gives a default server. Any other JSON type, or a field the reader
// rejects, fails.
core::Result<std::vector<config::ICEServer>> decodeWorkerICE(std::string_view text) {
  auto v = core::json::parse(text);
  if (!v) return core::fail(v.error());
  std::vector<config::ICEServer> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return core::fail("json: cannot unmarshal " + std::string(v->type_name()) + " into a list of ICE servers");
  for (const auto& item : *v) {
    config::ICEServer s;
    if (item.is_null()) {
      out.push_back(s);
      continue;
    }
    if (!item.is_object()) return core::fail("json: cannot unmarshal " + std::string(item.type_name()) + " into an ICE server");
    core::json::ObjectReader r(item);
    r.strings("URLs", s.URLs).str("Username", s.Username).str("Credential", s.Credential);
    if (!r.ok()) return core::fail(r.error());
    out.push_back(std::move(s));
  }
  return out;
}

std::string ExecSessionPrompt() {
  std::string text =
      "Your supporter's AI assistant wants to run commands and use a browser on this computer. Allow for this session?";
  // The user name is added only when the effective user's entry exists and holds a non-empty name.
  // Otherwise the question stands alone.
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name && *pw->pw_name) {
    text += "\n\nCommands will run as: ";
    text += pw->pw_name;
  }
  return text;
}

std::optional<worker::ExecHost> execHostForMode(const std::string& mode,
                                                std::function<bool(const std::string&, const std::string&)> ask) {
  // Only "ask" and "granted" give an ExecHost. "off", empty or any other text gives nullopt.
  if (mode == "ask") {
    worker::ExecHost h;
    h.AskSession = [ask = std::move(ask)] {
      return worker::WithInputSuppressed([&] { return ask("AI Support — allow commands?", ExecSessionPrompt()); });
    };
    return h;
  }
  if (mode == "granted") {
    worker::ExecHost h;
    h.Granted = [] { return true; };
    return h;
  }
  return std::nullopt;
}

std::optional<worker::ExecHost> execHostForMode(const std::string& mode) {
  // The asker used outside tests: a yes/no dialog of the platform.
  return execHostForMode(mode, [](const std::string& title, const std::string& msg) {
    return platform::AskYesNoDialog(title, msg);
  });
}

core::Status ParseWorkerArgs(const std::vector<std::string>& args, worker::Opts& out, const EnvLookup& env) {
  // out is reset first, so on any failure the caller sees default Opts rather than half-parsed
  // values.
  out = worker::Opts{};
  worker::Opts o;
  std::string ice, exec;
  core::FlagSet fs("remote-worker");
  fs.string_var(&o.MQServer, "mq", "", "tavira-mq server URL");
  fs.string_var(&o.SessionID, "session", "", "remote session id");
  fs.string_var(&o.Ticket, "ticket", "", "one-time agent ticket");
  fs.int_var(&o.FPS, "fps", 15, "capture frames per second");
  fs.int_var(&o.Quality, "quality", 60, "JPEG quality 1-100");
  fs.int_var(&o.MaxWidth, "max-width", 0, "downscale cap px (0 = default 1280)");
  fs.int_var(&o.Monitor, "monitor", 0, "initial display id (0=primary)");
  fs.string_var(&o.Mode, "mode", "", "session mode (autonomous)");
  fs.string_var(&o.Assistant.Task, "task", "", "autonomous task");
  fs.string_var(&o.Assistant.Safety, "safety", "", "unattended | gate-risky");
  fs.string_var(&o.Assistant.Provider, "provider", "", "computer-use provider (autonomous)");
  fs.string_var(&o.Assistant.ServerURL, "server", "", "pontis-server base URL for the AI relay");
  fs.string_var(&o.Assistant.AIToken, "ai-token", "", "AI session token");
  fs.int_var(&o.Assistant.MaxSteps, "max-steps", 0, "autonomous step budget");
  fs.int_var(&o.Assistant.MaxSeconds, "max-seconds", 0, "autonomous wall-clock budget");
  fs.int_var(&o.Assistant.GateTimeoutSeconds, "gate-timeout", 0, "seconds to wait on a risky-action gate");
  fs.bool_var(&o.WebRTC, "webrtc", false, "enable Tier-2 WebRTC DataChannel path (human viewer sessions)");
  fs.string_var(&ice, "ice", "", "JSON-encoded list of ICE servers for WebRTC");
  fs.bool_var(&o.Audio, "audio", false,
              "enable Tier-3b system audio (G.711/PCMU track; requires --webrtc, human sessions only)");
  fs.bool_var(&o.Video, "video", false, "enable Tier-3b H.264 video track (requires --webrtc, human sessions only)");
  fs.string_var(&exec, "exec", "",
                "supervised AI commands: granted (standing consent) | ask (prompt the person once per session); off or "
                "empty = not offered");
  if (auto st = fs.parse(args); !st) return st;

  // A flag given on the command line wins even when empty. Only an absent flag falls back to the
  // environment.
  if (!fs.was_set("ticket")) o.Ticket = env(kEnvTicket).value_or("");
  if (!fs.was_set("ai-token")) o.Assistant.AIToken = env(kEnvAIToken).value_or("");
  if (!fs.was_set("ice")) ice = env(kEnvICE).value_or("");

  // Checked after the fallbacks, so a ticket from the environment alone is enough.
  if (o.MQServer.empty() || o.SessionID.empty() || o.Ticket.empty()) {
    return core::fail("--mq, --session and --ticket are required");
  }
  // An empty ICE text leaves o.ICEServers as it was. The text "null" decodes to an empty list.
  if (!ice.empty()) {
    auto servers = decodeWorkerICE(ice);
    if (!servers) return core::fail("--ice: " + servers.error().message());
    o.ICEServers = std::move(*servers);
  }
  // An unknown or missing exec mode is not an error; it just leaves Exec empty.
  o.Exec = execHostForMode(exec);
  out = std::move(o);
  return {};
}

}  // namespace pontis::host
