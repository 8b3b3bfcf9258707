/*
 * Turns the worker's command line back into session options and feature inputs. parseWorkerArgs
 * registers every flag on a FlagSet. It then fills any secret flags left unset from the
 * environment lookup, checks the three required values, decodes the ICE list with decodeWorkerIce
 * and reads the test relay limit, which only the environment carries. The lookup is a parameter,
 * so tests can supply their own environment in place of processEnv.
 */
#include "host/worker_process/worker_args.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "core/flags.hpp"
#include "core/json.hpp"
#include "exec/exec_host.hpp"

namespace pontis::host {

// Tells an unset variable (none) apart from one set to empty text.
std::optional<std::string> processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

core::Result<std::vector<config::IceServer>> decodeWorkerIce(std::string_view text) {
  auto v = core::json::parse(text);
  if (!v) return core::fail(v.error());
  std::vector<config::IceServer> out;
  // A top-level null, which encodeWorkerIce writes when no list is configured, decodes to an empty
  // list.
  if (v->is_null()) return out;
  if (!v->is_array())
    return core::fail("json: cannot unmarshal " + std::string(v->type_name()) + " into a list of ICE servers");
  for (const auto& item : *v) {
    config::IceServer s;
    // A null entry becomes a default server with no URLs and empty credentials, not an error.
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

namespace {

// The test option may only shorten the relay's limit, never lengthen or remove it.
core::Result<core::Duration> testRelayTimeout(std::string_view text) {
  constexpr int kMaxSeconds = 90;
  int seconds = 0;
  // from_chars accepts no sign prefix or spaces, and the end check rejects trailing text; "30"
  // gives 30 seconds, while "30s", "0" and "91" are all rejected.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > kMaxSeconds) {
    return core::fail(
        fmt::format("{}: want whole seconds from 1 to {}, got \"{}\"", kEnvTestRelayTimeout, kMaxSeconds, text));
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

core::Status parseWorkerArgs(const std::vector<std::string>& args, WorkerArgs& out, const EnvLookup& env) {
  // Reset first, so every early return below leaves out empty.
  out = WorkerArgs{};
  worker::Opts o;
  ai::AssistantOpts assistant;
  std::string ice, execMode;
  core::FlagSet fs("remote-worker");
  fs.stringVar(&o.mqServer, "mq", "", "tavira-mq server URL");
  fs.stringVar(&o.sessionId, "session", "", "remote session id");
  fs.stringVar(&o.ticket, "ticket", "", "one-time agent ticket");
  fs.intVar(&o.fps, "fps", 15, "capture frames per second");
  fs.intVar(&o.quality, "quality", 60, "JPEG quality 1-100");
  fs.intVar(&o.maxWidth, "max-width", 0, "downscale cap px (0 = default 1280)");
  fs.intVar(&o.monitor, "monitor", 0, "initial display id (0=primary)");
  fs.stringVar(&o.mode, "mode", "", "session mode (autonomous)");
  fs.stringVar(&assistant.task, "task", "", "autonomous task");
  fs.stringVar(&assistant.safety, "safety", "", "unattended | gate-risky");
  fs.stringVar(&assistant.provider, "provider", "", "computer-use provider (autonomous)");
  fs.stringVar(&assistant.serverUrl, "server", "", "pontis-server base URL for the AI relay");
  fs.stringVar(&assistant.aiToken, "ai-token", "", "AI session token");
  fs.intVar(&assistant.maxSteps, "max-steps", 0, "autonomous step budget");
  fs.intVar(&assistant.maxSeconds, "max-seconds", 0, "autonomous wall-clock budget");
  fs.intVar(&assistant.gateTimeoutSeconds, "gate-timeout", 0, "seconds to wait on a risky-action gate");
  fs.stringVar(&assistant.approvalMode, "approval", "",
               "actions the person approves: risky | always | all (autonomous); empty = not configured");
  fs.boolVar(&o.webRtc, "webrtc", false, "enable Tier-2 WebRTC DataChannel path (human viewer sessions)");
  fs.stringVar(&ice, "ice", "", "JSON-encoded list of ICE servers for WebRTC");
  fs.boolVar(&o.audio, "audio", false,
             "enable Tier-3b system audio (G.711/PCMU track; requires --webrtc, human sessions only)");
  fs.boolVar(&o.video, "video", false, "enable Tier-3b H.264 video track (requires --webrtc, human sessions only)");
  fs.stringVar(&execMode, "exec", "",
               "supervised AI commands: granted (standing consent) | ask (prompt the person once per session); off or "
               "empty = not offered");
  if (auto st = fs.parse(args); !st) return st;

  // An explicit flag wins over the environment; wasSet tells a flag given as empty from one not
  // given at all.
  if (!fs.wasSet("ticket")) o.ticket = env(kEnvTicket).value_or("");
  if (!fs.wasSet("ai-token")) assistant.aiToken = env(kEnvAiToken).value_or("");
  if (!fs.wasSet("ice")) ice = env(kEnvIce).value_or("");

  // Checked after the environment fallback, so a ticket that came only from PONTIS_WORKER_TICKET
  // satisfies it.
  if (o.mqServer.empty() || o.sessionId.empty() || o.ticket.empty()) {
    return core::fail("--mq, --session and --ticket are required");
  }
  // Empty ICE text leaves iceServers at its default; "null" decodes to an empty list.
  if (!ice.empty()) {
    auto servers = decodeWorkerIce(ice);
    if (!servers) return core::fail("--ice: " + servers.error().message());
    o.iceServers = std::move(*servers);
  }
  std::optional<core::Duration> relayTimeout;
  // Read only through the lookup, never from a flag; an entry that is set but malformed fails the
  // whole parse instead of being ignored.
  if (auto v = env(kEnvTestRelayTimeout)) {
    auto limit = testRelayTimeout(*v);
    if (!limit) return std::unexpected(limit.error());
    relayTimeout = *limit;
  }
  // Nothing is written into out until every check above has passed.
  out.session = std::move(o);
  out.features.assistant = std::move(assistant);
  out.features.exec = exec::execHostForMode(execMode);
  out.testRelayTimeout = relayTimeout;
  return {};
}

}  // namespace pontis::host
