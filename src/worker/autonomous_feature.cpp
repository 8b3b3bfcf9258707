/*
 * Wraps an assistant loop as a session feature. registerEvents decodes "remote.control" messages
 * and pushes their non-empty actions into an 8-slot channel. start packs the host's frames, input
 * queue, step emitter, that channel, logger, monitor and displays into an AutonomousIo and runs
 * the loop on a task spawned by the host. The loop reads the channel through the pointer start
 * gives it.
 */
#include "worker/autonomous_feature.hpp"

#include <utility>

namespace pontis::worker {
namespace {

class AutonomousFeature : public SessionFeature {
 public:
  explicit AutonomousFeature(AiLoopFn loop) : loop_(std::move(loop)) {}

  void registerEvents(FeatureHost& host) override {
    host.on("remote.control", [this](std::string_view raw) {
      auto c = mq::decode<mq::RemoteControl>(raw);
      if (c && !c->action.empty()) control_.trySend(c->action);
    });
  }

  void start(FeatureHost& host) override {
    const std::string& sid = host.opts().sessionId;
    if (!loop_) {
      host.log().warn("autonomous mode: no assistant in this build", {{"session", sid}});
      return;
    }
    AutonomousIo io;
    io.frames = host.frames();
    // These lambdas and the spawned task hold the host by reference, so the host must outlive the
    // loop.
    io.sendInput = [&host](InputEvent ev) { host.enqueueInput(std::move(ev)); };
    io.emitStep = [&host, sid](const mq::AiStep& step) {
      mq::AiStep out = step;
      out.sessionId = sid;
      out.seq = 0;
      return host.emitJson("ai.step", mq::encode(out));
    };
    io.control = &control_;
    io.log = host.log();
    io.monitor = &host.monitor();
    io.displays = host.displays();
    host.spawn([this, &host, io](const core::Context& c) { loop_(c, host.opts(), io); });
  }

 private:
  AiLoopFn loop_;
  core::Channel<std::string> control_{8};
};

}  // namespace

std::shared_ptr<SessionFeature> autonomousFeature(AiLoopFn loop) {
  return std::make_shared<AutonomousFeature>(std::move(loop));
}

}  // namespace pontis::worker
