// The one consumer of all outside input: injects queued events in order,
// answers secure-attention requests, reports statistics, and drops input
// while a local prompt is on screen.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/channel.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "feature/input_event.hpp"
#include "platform/desktop.hpp"
#include "platform/input.hpp"
#include "worker/peer_link.hpp"

namespace pontis::worker {

// Where events go: a desktop, or a recorder in tests of the loop.
class Injector {
 public:
  virtual ~Injector() = default;
  virtual core::Status injectMouse(const platform::MouseEvent& ev) = 0;
  virtual core::Status injectKey(const platform::KeyEvent& ev) = 0;
  virtual core::Status sendSas() = 0;
  virtual void releaseKeys() = 0;
};

std::shared_ptr<Injector> desktopInjector(std::shared_ptr<platform::Desktop> desktop);

struct InputLoopOptions {
  std::string sessionId;
  EmitJson emit;
  core::Logger log;
  std::shared_ptr<Injector> injector;
  core::Duration diagEvery = std::chrono::seconds(10);
};

// Runs until ctx ends, then releases held keys.
void runInputLoop(const core::Context& ctx, feature::InputQueue& queue, const InputLoopOptions& opts);

}  // namespace pontis::worker
