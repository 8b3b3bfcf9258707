// The assistant loop as an autonomous session runs it: the relay over HTTP,
// the session's frame, input queue, step events and control queue, and the
// host's hooks for the person.
#pragma once

#include <functional>

#include "ai/autonomous_feature.hpp"
#include "ai/loop_types.hpp"
#include "ai/relay_client.hpp"

namespace pontis::ai {

struct AssistantSetup {
  // The hooks for one session, whose prompts end with ctx; empty: none.
  std::function<AssistantHooks(const core::Context& ctx, const AssistantOpts& opts)> hooks;
  HttpRelayOptions relay;
  // Zero: the loop's defaults (tests shorten them).
  core::Duration settle{}, gateTick{};
};

AiLoopFn assistantLoop(AssistantSetup setup);

// The step report as the session's "ai.step" event carries it.
mq::AiStep aiStepEvent(const StepInfo& step);

// Hands one event to the session's queue, first waiting while the queue is at
// least half full (as a typed secret does); false when ctx ended first.
bool handInput(const core::Context& ctx, const feature::InputQueue* queue,
               const std::function<void(feature::InputEvent)>& enqueue, feature::InputEvent ev);

// The loop's input in the session's input queue's terms.
feature::InputEvent sessionInput(const AssistantInput& in);

}  // namespace pontis::ai
