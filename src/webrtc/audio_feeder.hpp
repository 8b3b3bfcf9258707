// Feeds the peer's audio track from the computer's sound output, where the
// platform can capture it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "worker/peer_link.hpp"

namespace pontis::webrtc {

// Delivers 20 ms mu-law samples to `sample` until ctx ends; fails when there is no capture.
using LoopbackCapture =
    std::function<core::Status(const core::Context& ctx, const std::function<void(std::string_view)>& sample)>;

// This platform has no loopback capture.
core::Status unsupportedLoopbackCapture(const core::Context& ctx, const std::function<void(std::string_view)>& sample);

// Runs until the capture ends; a capture that cannot start is logged once and the
// session goes on without audio.
void runAudioLoop(const core::Context& ctx, std::shared_ptr<worker::PeerLink> peer, const std::string& session,
                  const core::Logger& log, const LoopbackCapture& capture = unsupportedLoopbackCapture);

}  // namespace pontis::webrtc
