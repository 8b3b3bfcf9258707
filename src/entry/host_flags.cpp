/*
 * Binds each host flag directly to a field of the configuration or of HostSwitches, so parsing the
 * flag set writes values in place. Configuration flags take their defaults from cfg as it stands
 * when this is called, so a value already in the configuration survives when its flag is not
 * given; switch flags start from false or empty whatever the struct held.
 */
#include "entry/host_flags.hpp"

namespace pontis::entry {

void registerHostFlags(core::FlagSet& fs, config::Config& cfg, HostSwitches& sw) {
  fs.stringVar(&cfg.serverUrl, "server", cfg.serverUrl, "pontis-server base URL");
  fs.stringVar(&cfg.loginUrl, "login", cfg.loginUrl, "Tavira ID login base URL");
  // Its default is empty, not the switch's current value.
  fs.stringVar(&sw.operatorAddress, "operator", "",
               "dev: operator email to request support from (non-Windows console UI)");
  fs.stringVar(&cfg.updateUrl, "update", cfg.updateUrl, "release manifest URL for self-update");
  // Only a --no-update on the command line leaves this true once parsing is done.
  fs.boolVar(&cfg.noUpdate, "no-update", false, "disable launch-time self-update");
  fs.boolVar(&cfg.remote.webRtc, "webrtc", cfg.remote.webRtc,
             "WebRTC P2P path (default on; --webrtc=false to force the relay)");
  fs.boolVar(&cfg.remote.video, "video", cfg.remote.video,
             "H.264 video track (default on; --video=false to force JPEG frames)");
  // The help text ties audio to webrtc; nothing here enforces that pairing.
  fs.boolVar(&cfg.remote.audio, "audio", cfg.remote.audio,
             "Opus/G.711 system-audio track (default off; requires webrtc)");
  // Both AI permission flags default to what cfg.ai already holds, so a configuration that grants
  // them is not revoked by leaving the flag off.
  fs.boolVar(&cfg.ai.allowDangerousExec, "allow-dangerous-exec", cfg.ai.allowDangerousExec,
             "let AI support run catastrophic commands after a prompt (default: blocked)");
  fs.boolVar(&cfg.ai.allowCommands, "allow-ai-commands", cfg.ai.allowCommands,
             "let a supporter's AI run shell commands during a support session without asking each session "
             "(default: ask)");
  // The three AI choice flags take free text; the listed values are documented here, not checked.
  fs.stringVar(&cfg.ai.tier, "ai-tier", cfg.ai.tier,
               "model choice Get AI help starts on: fast | balanced | expert (default: the admin's default; on "
               "Windows only the initial choice in the AI pane)");
  fs.stringVar(&cfg.ai.provider, "ai-provider", cfg.ai.provider,
               "AI provider Get AI help starts on: anthropic | gemini | openai (default: Anthropic; on Windows "
               "only the initial choice in the AI pane)");
  fs.stringVar(&cfg.ai.approval, "ai-approval", cfg.ai.approval,
               "how often Get AI help asks before the AI acts: always | risky | all (default: risky; on Windows "
               "only the initial choice in the AI pane)");
  // The service flags and the account requests only land in HostSwitches; acting on them is left
  // to the caller.
  fs.boolVar(&sw.installService, "install-service", false,
             "install pontis-remote as a Windows service (SYSTEM, unattended) and exit");
  fs.boolVar(&sw.uninstallService, "uninstall-service", false, "uninstall the pontis-remote Windows service and exit");
  fs.boolVar(&sw.service, "service", false, "run as the service (invoked by the SCM; not for interactive use)");
  fs.boolVar(&sw.signIn, "sign-in", false, "sign in through the browser before any support request");
  fs.boolVar(&sw.registerDevice, "register", false, "register this computer to the signed-in account");
  fs.boolVar(&sw.unregisterDevice, "unregister", false, "remove this computer's registration");
  fs.boolVar(&sw.signOut, "sign-out", false, "sign out after the other requests");
  fs.boolVar(&sw.stay, "stay", false,
             "keep running after the requests: presence and the standing support PIN serve until interrupted");
}

}  // namespace pontis::entry
