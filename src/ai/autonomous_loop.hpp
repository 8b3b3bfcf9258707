// The assistant of one autonomous session: screenshot → relay → step, until
// the task is done, a limit is reached, something fails or the session ends.
#pragma once

#include "ai/loop_types.hpp"
#include "core/context.hpp"

namespace pontis::ai {

void runAutonomousLoop(const core::Context& ctx, const LoopOptions& opts, const LoopDeps& deps);

enum class GateResult { kApproved = 0, kRejected = 1, kEnded = 2 };

// Waits for the operator's word at the gate; auto-rejects after the timeout.
GateResult waitGate(const core::Context& ctx, const LoopDeps& deps, const LoopOptions& opts);

// Honours a pause asked for from the queue or the relay; false when ctx ended.
bool awaitResume(const core::Context& ctx, const LoopDeps& deps, const LoopOptions& opts);

}  // namespace pontis::ai
