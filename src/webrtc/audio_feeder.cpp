#include "webrtc/audio_feeder.hpp"

namespace pontis::webrtc {

core::Status unsupportedLoopbackCapture(const core::Context&, const std::function<void(std::string_view)>&) {
  return core::fail("platform: loopback audio capture not supported");
}

void runAudioLoop(const core::Context& ctx, std::shared_ptr<worker::PeerLink> peer, const std::string& session,
                  const core::Logger& log, const LoopbackCapture& capture) {
  if (!peer || !peer->hasAudio()) return;
  auto st = capture(ctx, [&](std::string_view sample) { (void)peer->writeAudio(sample); });
  if (!st) {
    log.warn("audio capture unavailable; continuing without audio", {{"session", session}, {"error", st.error()}});
  }
}

}  // namespace pontis::webrtc
