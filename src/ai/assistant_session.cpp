#include "ai/assistant_session.hpp"

#include <chrono>
#include <utility>

#include "ai/autonomous_loop.hpp"

namespace pontis::ai {
namespace {

using namespace std::chrono_literals;

LoopOptions loopOptions(const AssistantOpts& a, const std::string& sessionId) {
  LoopOptions o;
  o.sessionId = sessionId;
  o.task = a.task;
  o.safety = a.safety;
  o.provider = a.provider;
  o.tier = a.tier;
  o.maxSteps = a.maxSteps;
  o.maxSeconds = a.maxSeconds;
  o.gateTimeoutSeconds = a.gateTimeoutSeconds;
  o.secrets = a.secrets;
  o.allowDangerous = a.allowDangerous;
  return o;
}

}  // namespace

mq::AiStep aiStepEvent(const StepInfo& step) {
  mq::AiStep e;
  e.description = step.description;
  e.gated = step.gated;
  e.done = step.done;
  e.text = step.text;
  e.error = step.errMsg;
  return e;
}

bool handInput(const core::Context& ctx, const feature::InputQueue* queue,
               const std::function<void(feature::InputEvent)>& enqueue, feature::InputEvent ev) {
  while (queue && queue->size() >= feature::kSecretPaceLimit) {
    if (!ctx.sleepFor(5ms)) return false;
  }
  if (ctx.done()) return false;
  enqueue(std::move(ev));
  return true;
}

feature::InputEvent sessionInput(const AssistantInput& in) {
  feature::InputEvent ev;
  ev.kind = in.kind == AssistantInput::Kind::kMouse ? feature::InputKind::kMouse : feature::InputKind::kKey;
  ev.mouse = in.mouse;
  ev.key = in.key;
  ev.secret = in.secret;
  return ev;
}

AiLoopFn assistantLoop(AssistantSetup setup) {
  return [setup = std::move(setup)](const core::Context& ctx, const AssistantOpts& a, const AutonomousIo& io) {
    if (a.serverUrl.empty()) {
      io.log.warn("autonomous mode: no AI relay address; the assistant does not start", {{"session", io.sessionId}});
      return;
    }
    HttpRelay relay(a.serverUrl, a.aiToken, io.sessionId, setup.relay);
    LoopOptions opts = loopOptions(a, io.sessionId);
    if (setup.hooks) opts.hooks = setup.hooks(ctx, a);
    // The person's session log shows every command the assistant runs.
    opts.hooks.showCommand = [log = io.log, sid = io.sessionId, shown = opts.hooks.showCommand](const std::string& line,
                                                                                                bool elevated) {
      log.info("overlay", {{"session", sid}, {"line", (elevated ? "$ (as administrator) " : "$ ") + line}});
      if (shown) shown(line, elevated);
    };

    LoopDeps deps;
    deps.relay = &relay;
    deps.frames = [frames = io.frames]() -> std::optional<Frame> {
      if (!frames) return std::nullopt;
      auto [jpeg, display] = frames->get();
      if (!jpeg) return std::nullopt;
      return Frame{std::move(*jpeg), display};
    };
    // Paced like a typed secret: while the input queue is half full the next
    // event waits, so a long action never pushes out its own first keys.
    deps.sendInput = [&io](const core::Context& c, const AssistantInput& in) {
      return handInput(c, io.inputQueue, io.sendInput, sessionInput(in));
    };
    deps.emitStep = [&io](const StepInfo& step) {
      if (auto st = io.emitStep(aiStepEvent(step)); !st) {
        io.log.warn("ai.step emit failed", {{"session", io.sessionId}, {"err", st.error()}});
      }
    };
    deps.control = io.control;
    deps.log = io.log;
    deps.settle = setup.settle;
    deps.gateTick = setup.gateTick;
    if (io.monitor) {
      deps.getMonitor = [m = io.monitor] { return m->get(); };
      deps.setMonitor = [m = io.monitor](int id) { m->set(id); };
    }
    deps.displays = io.displays;
    runAutonomousLoop(ctx, opts, deps);
  };
}

}  // namespace pontis::ai
