// One remote-support session: join the relay, authenticate with the one-time
// ticket, wire the session events to the input and capture loops (and the
// peer), and return when the session ends.
#pragma once

#include <memory>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "feature/feature.hpp"
#include "mq/event_records.hpp"
#include "platform/desktop.hpp"
#include "platform/input.hpp"
#include "worker/opts.hpp"
#include "worker/peer_link.hpp"

namespace pontis::worker {

// The world the session runs in: the desktop it shows and drives, and its timing.
struct SessionEnv {
  std::shared_ptr<platform::Desktop> desktop;
  core::Duration authTimeout = std::chrono::seconds(15);
};

// What plugs into a session: how peers are made (empty in a build without
// WebRTC) and the features it offers.
struct SessionPlugins {
  PeerBackend peers;
  feature::SessionFeatures features;
};

// Success when the session ended normally (no viewer, or cancelled after
// authentication). Features that clash (an event handled twice, two owners of
// the announcement) fail it before it connects.
core::Status run(const core::Context& ctx, const Opts& opts, const SessionEnv& env, const SessionPlugins& plugins = {});

// Frame coordinates of a mouse record → desktop points on its display.
platform::MouseEvent mapMouse(const mq::MouseInput& m, const std::vector<platform::Display>& displays,
                              int selectedWidth);

}  // namespace pontis::worker
