// The autonomous branch of a session as a feature: it takes the viewer's
// "remote.control" actions and runs the assistant loop against the latest
// frame and the input queue.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "mq/event_records.hpp"
#include "platform/display.hpp"
#include "worker/feature.hpp"
#include "worker/input_loop.hpp"
#include "worker/opts.hpp"
#include "worker/selectors.hpp"

namespace pontis::worker {

// What the session hands the assistant loop of an autonomous session.
struct AutonomousIo {
  FrameHolder* frames = nullptr;                            // the latest frame and its display
  std::function<void(InputEvent)> sendInput;                // the input enqueue
  std::function<core::Status(const mq::AiStep&)> emitStep;  // "ai.step"
  core::Channel<std::string>* control = nullptr;            // "remote.control" actions, room for 8
  core::Logger log;
  MonitorSel* monitor = nullptr;
  std::vector<platform::Display> displays;
};
using AiLoopFn = std::function<void(const core::Context&, const Opts&, const AutonomousIo&)>;

// loop may be empty: a build without an assistant says so in the log.
std::shared_ptr<SessionFeature> autonomousFeature(AiLoopFn loop);

}  // namespace pontis::worker
