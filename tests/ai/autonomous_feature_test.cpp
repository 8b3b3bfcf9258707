// The autonomous feature in a real session: no viewer, the latest frame for
// the assistant, its input and step reports, the viewer's control actions.
#include "ai/autonomous_feature.hpp"

#include "worker/session_fixture.hpp"

namespace pontis::worker {
namespace {

using ai::AssistantOpts;
using ai::AutonomousIo;
using feature::InputEvent;
using feature::InputKind;

// One autonomous session end to end: the fixture answers auth, then the assistant callback waits
// for a frame, sends one key and one step report, and blocks on the control queue until the
// viewer's "pause" arrives.
TEST_F(SessionRunTest, AutonomousSessionFeedsTheAssistant) {
  opts.mode = "autonomous";
  opts.webRtc = true;
  std::promise<std::string> control;
  std::atomic<bool> sawFrame{false};
  AssistantOpts assistant;
  assistant.task = "look around";
  plugins.features.push_back(
      ai::autonomousFeature(assistant, [&](const core::Context& c, const AssistantOpts& a, const AutonomousIo& io) {
        EXPECT_EQ(io.sessionId, "s1");
        EXPECT_EQ(a.task, "look around");
        // Polls up to 300 times at 10 ms (about 3 s) for the first frame; sawFrame records whether
        // one came rather than failing inside the callback.
        for (int i = 0; i < 300 && !io.frames->get().first; ++i) std::this_thread::sleep_for(10ms);
        sawFrame = io.frames->get().first.has_value();
        InputEvent ev;
        ev.kind = InputKind::kKey;
        ev.key.key = "enter";
        io.sendInput(ev);
        mq::AiStep step;
        step.description = "pressed enter";
        step.seq = 7;
        (void)io.emitStep(step);
        auto r = io.control->recv(c, 5s);
        control.set_value(r ? *r.value : "");
      }));
  start();
  expect("42/remote,[\"auth\"");
  srv.send(R"(42/remote,["auth_ok",{}])");
  // No worker.ready in this mode; the assistant's step report follows.
  auto step = expect("42/remote,[\"");
  while (step.starts_with("42/remote,[\"frame\"")) step = expect("42/remote,[\"");
  // The event carries seq 0 though the step set 7, and the session id "s1" from the session, so
  // neither is taken from the emitted step.
  EXPECT_EQ(step, R"(42/remote,["ai.step",{"session_id":"s1","seq":0,"description":"pressed enter"}])");
  srv.send(R"(42/remote,["viewer.hello",{"session_id":"s1","cursor_echo":true}])");
  srv.send(R"(42/remote,["rtc.ready",{}])");
  // The callback keeps only the first control it receives and expects "pause", so the empty action
  // must never reach the control queue.
  srv.send(R"(42/remote,["remote.control",{"session_id":"s1","action":""}])");
  srv.send(R"(42/remote,["remote.control",{"session_id":"s1","action":"pause"}])");
  auto f = control.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "pause");
  EXPECT_TRUE(sawFrame);
  waitInjected(2);
  // The "enter" key is injected as keysym 0xff0d, pressed then released: two calls, matching
  // waitInjected(2).
  EXPECT_THAT(inputCalls(*os), ::testing::ElementsAre("key 0xff0d down", "key 0xff0d up"));
  ctx.second();
  EXPECT_TRUE(finish());
  // In this mode neither cursor_echo nor rtc.ready leads to these log lines.
  EXPECT_TRUE(sink->linesWithMsg("cursor local echo enabled").empty());
  EXPECT_TRUE(sink->linesWithMsg("webrtc peer created on viewer rtc.ready").empty());
}

}  // namespace
}  // namespace pontis::worker
