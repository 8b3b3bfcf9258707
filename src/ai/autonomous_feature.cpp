#include "ai/autonomous_feature.hpp"

#include <utility>

namespace pontis::ai {
namespace {

class AutonomousFeature : public feature::SessionFeature {
 public:
  AutonomousFeature(AssistantOpts opts, AiLoopFn loop) : opts_(std::move(opts)), loop_(std::move(loop)) {}

  std::string_view name() const override { return "autonomous"; }

  void shape(feature::SessionTraits& traits) const override {
    traits.viewer = false;
    traits.keepFrames = true;
  }

  void registerEvents(feature::FeatureHost& host) override {
    (void)host.on("remote.control", [this](std::string_view raw) {
      auto c = mq::decode<mq::RemoteControl>(raw);
      if (c && !c->action.empty()) control_.trySend(c->action);
    });
  }

  void start(feature::FeatureHost& host) override {
    const std::string& sid = host.sessionId();
    if (!loop_) {
      host.log().warn("autonomous mode: no assistant in this build", {{"session", sid}});
      return;
    }
    AutonomousIo io;
    io.sessionId = sid;
    io.frames = host.frames();
    io.sendInput = [&host](feature::InputEvent ev) { host.enqueueInput(std::move(ev)); };
    io.inputQueue = &host.inputQueue();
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
    host.spawn([this, io](const core::Context& c) { loop_(c, opts_, io); });
  }

 private:
  AssistantOpts opts_;
  AiLoopFn loop_;
  core::Channel<std::string> control_{8};
};

}  // namespace

std::shared_ptr<feature::SessionFeature> autonomousFeature(AssistantOpts opts, AiLoopFn loop) {
  return std::make_shared<AutonomousFeature>(std::move(opts), std::move(loop));
}

}  // namespace pontis::ai
