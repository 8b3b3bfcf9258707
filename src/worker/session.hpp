// One remote-support session: join the relay, authenticate with the one-time
// ticket, wire the session events to the input and capture loops (and the
// peer), and return when the session ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "mq/event_records.hpp"
#include "platform/desktop.hpp"
#include "platform/input.hpp"
#include "worker/capture_loop.hpp"
#include "worker/clock.hpp"
#include "worker/feature.hpp"
#include "worker/input_loop.hpp"
#include "worker/opts.hpp"
#include "worker/peer_link.hpp"
#include "worker/selectors.hpp"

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
  SessionFeatures features;
};

// Success when the session ended normally (no viewer, or cancelled after authentication).
core::Status run(const core::Context& ctx, const Opts& opts, const SessionEnv& env, const SessionPlugins& plugins = {});

// Frame coordinates of a mouse record → desktop points on its display.
platform::MouseEvent mapMouse(const mq::MouseInput& m, const std::vector<platform::Display>& displays,
                              int selectedWidth);

// The key presses that type a secret, one per character (tab and line feed by
// name, carriage returns skipped), each marked secret.
std::vector<InputEvent> secretKeyEvents(std::string_view text);

// Puts an event in the queue without waiting; when full, the oldest gives way.
void enqueueInput(InputQueue& queue, InputEvent ev);

// Types a secret through `enqueue`, pausing while the queue is at least half
// full so none of its keys is dropped; stops when ctx ends.
void typeSecret(const core::Context& ctx, const InputQueue& queue, std::string_view text,
                const std::function<void(InputEvent)>& enqueue);

}  // namespace pontis::worker
