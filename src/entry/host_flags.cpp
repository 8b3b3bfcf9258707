#include "entry/host_flags.hpp"

namespace pontis::entry {

void registerHostFlags(core::FlagSet& fs, config::Config& cfg, HostSwitches& sw) {
  fs.string_var(&cfg.ServerURL, "server", cfg.ServerURL, "pontis-server base URL");
  fs.string_var(&cfg.LoginURL, "login", cfg.LoginURL, "Tavira ID login base URL");
  fs.string_var(&sw.operator_address, "operator", "",
                "dev: operator email to request support from (non-Windows console UI)");
  fs.string_var(&cfg.UpdateURL, "update", cfg.UpdateURL, "release manifest URL for self-update");
  fs.bool_var(&cfg.NoUpdate, "no-update", false, "disable launch-time self-update");
  fs.bool_var(&cfg.Remote.WebRTC, "webrtc", cfg.Remote.WebRTC,
              "WebRTC P2P path (default on; --webrtc=false to force the relay)");
  fs.bool_var(&cfg.Remote.Video, "video", cfg.Remote.Video,
              "H.264 video track (default on; --video=false to force JPEG frames)");
  fs.bool_var(&cfg.Remote.Audio, "audio", cfg.Remote.Audio,
              "Opus/G.711 system-audio track (default off; requires webrtc)");
  fs.bool_var(&cfg.AI.AllowDangerousExec, "allow-dangerous-exec", cfg.AI.AllowDangerousExec,
              "let AI support run catastrophic commands after a prompt (default: blocked)");
  fs.bool_var(&cfg.AI.AllowCommands, "allow-ai-commands", cfg.AI.AllowCommands,
              "let a supporter's AI run shell commands during a support session without asking each session "
              "(default: ask)");
  fs.string_var(&cfg.AI.Tier, "ai-tier", cfg.AI.Tier,
                "model choice Get AI help starts on: fast | balanced | expert (default: the admin's default; on "
                "Windows only the initial choice in the AI pane)");
  fs.string_var(&cfg.AI.Provider, "ai-provider", cfg.AI.Provider,
                "AI provider Get AI help starts on: anthropic | gemini | openai (default: Anthropic; on Windows "
                "only the initial choice in the AI pane)");
  fs.string_var(&cfg.AI.Approval, "ai-approval", cfg.AI.Approval,
                "how often Get AI help asks before the AI acts: always | risky | all (default: risky; on Windows "
                "only the initial choice in the AI pane)");
  fs.bool_var(&sw.install_service, "install-service", false,
              "install pontis-remote as a Windows service (SYSTEM, unattended) and exit");
  fs.bool_var(&sw.uninstall_service, "uninstall-service", false, "uninstall the pontis-remote Windows service and exit");
  fs.bool_var(&sw.service, "service", false, "run as the service (invoked by the SCM; not for interactive use)");
}

}  // namespace pontis::entry
