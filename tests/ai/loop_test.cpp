#include "ai/autonomous_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/action_rules.hpp"
#include "ai/fake_relay.hpp"
#include "ai/relay_records.hpp"

namespace pontis::ai {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using namespace pontis::ai::fakes;

std::string allLines(const core::MemorySink& sink) {
  std::string out;
  for (const auto& l : sink.lines()) out += l + "\n";
  return out;
}

void run(Harness& h) { runAutonomousLoop(core::Context::background(), h.opts, h.deps); }

TEST(AutonomousLoopTest, MessagesEchoAndAReplyGoesWithoutAScreenshot) {
  Harness h;
  RelayResponse ask;
  ask.messages = "[1]";
  ask.text = "need to know";
  ask.ask = RelayAsk{.kind = "confirm", .question = "Close <all>?"};
  RelayResponse sw;
  sw.messages = R"([ {"n": 2} ])";
  sw.switchMonitor = 1;
  h.relay.answers = {ask, sw};
  h.opts.hooks.onAsk = [](const AskInfo& a) {
    EXPECT_EQ(a.question, "Close <all>?");
    return AskReply{.confirmed = true};
  };
  run(h);
  ASSERT_EQ(h.relay.requests.size(), 3u);
  const auto& r = h.relay.requests;
  EXPECT_TRUE(r[0].messages.empty());
  EXPECT_EQ(encodeRelayRequest(r[0]).find("\"messages\""), std::string::npos);
  EXPECT_FALSE(r[0].screenshot.empty());
  EXPECT_TRUE(r[0].askUser);
  EXPECT_EQ(r[0].display.w, 1440);
  EXPECT_EQ(r[0].display.h, 900);
  EXPECT_EQ(r[1].messages, "[1]");
  EXPECT_EQ(r[1].userReply, R"({"confirmed":true})");
  EXPECT_TRUE(r[1].screenshot.empty());
  EXPECT_EQ(r[2].messages, R"([ {"n": 2} ])");
  EXPECT_FALSE(r[2].screenshot.empty());
  EXPECT_TRUE(r[2].userReply.empty());
  EXPECT_EQ(r[2].monitor, 1);
  EXPECT_THAT(h.descriptions(), ElementsAre("ask: Close <all>?", "reply: Yes", "switch to Display 2", "done"));
  EXPECT_EQ(h.steps[0].modelText, "need to know");
  EXPECT_EQ(h.steps[3].text, "finished");
  EXPECT_TRUE(h.steps[3].done);
  EXPECT_THAT(h.relay.statuses, ElementsAre("done"));
}

TEST(AutonomousLoopTest, StepLimitCallsTheRelayExactlyThatOften) {
  Harness h;
  h.opts.maxSteps = 3;
  for (int i = 0; i < 5; ++i)
    h.relay.answers.push_back(actionAnswer({.description = "click", .events = {click(1, 1)}}));
  run(h);
  EXPECT_EQ(h.relay.requests.size(), 3u);
  EXPECT_EQ(h.relay.controlPolls, 3);  // one pause check per performed action
  ASSERT_FALSE(h.steps.empty());
  EXPECT_EQ(h.steps.back().description, "budget reached");
  EXPECT_EQ(h.steps.back().text, "Stopped — reached the 3-step limit before finishing.");
  EXPECT_TRUE(h.steps.back().stopped);
  EXPECT_THAT(h.relay.statuses, ElementsAre("stopped"));
}

class StepClock : public Clock {
 public:
  core::TimePoint now() const override { return t; }
  core::TimePoint t{};
};

TEST(AutonomousLoopTest, TimeWithThePersonIsNotActiveTime) {
  Harness h;
  StepClock clock;
  h.deps.clock = &clock;
  h.opts.maxSeconds = 60;
  RelayResponse ask;
  ask.ask = RelayAsk{.kind = "other", .question = "name?"};
  h.relay.answers = {ask, actionAnswer({.description = "risky", .events = {click(1, 1)}, .gated = true}),
                     RelayResponse{.switchMonitor = 1}};
  h.relay.onStep = [&] { clock.t += 20s; };
  h.opts.hooks.onAsk = [&](const AskInfo&) {
    clock.t += 10min;
    return AskReply{.answer = "x"};
  };
  h.opts.hooks.onActionApproval = [&](const std::string&) {
    clock.t += 10min;
    return true;
  };
  run(h);
  // 20 s per relay step: the third step ends at 60 s of active time.
  EXPECT_EQ(h.relay.requests.size(), 3u);
  EXPECT_EQ(h.steps.back().text, "Stopped — reached the 1-minute limit before finishing.");
}

// Unlike the person's answers, the operator's gate and a pause use up active time.
TEST(AutonomousLoopTest, TimeAtTheGateAndInAPauseIsActiveTime) {
  struct Case {
    const char* name;
    const char* safety;
    bool gated;
    std::deque<std::string> controls;
    std::vector<std::string> statuses;
  } cases[] = {
      {"gate", "gate-risky", true, {"approve"}, {"gated", "running", "stopped"}},
      {"pause", "", false, {"pause", "resume"}, {"paused", "running", "stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    StepClock clock;
    h.deps.clock = &clock;
    h.opts.maxSeconds = 60;
    h.opts.safety = c.safety;
    for (int i = 0; i < 3; ++i) {
      h.relay.answers.push_back(actionAnswer({.description = "a", .events = {click(1, 1)}, .gated = c.gated}));
    }
    h.relay.controls = c.controls;
    h.relay.onStep = [&] { clock.t += 1s; };
    h.relay.onControl = [&] { clock.t += 30s; };
    run(h);
    // 1 s for the step and 30 s for each of the two polls of the held cycle.
    EXPECT_EQ(h.relay.requests.size(), 1u);
    EXPECT_EQ(h.steps.back().text, "Stopped — reached the 1-minute limit before finishing.");
    EXPECT_EQ(h.relay.statuses, c.statuses);
  }
}

TEST(AutonomousLoopTest, DoneWinsOverAnActionAndAnUnknownDisplayIsIgnored) {
  Harness h;
  RelayResponse bad;
  bad.switchMonitor = 7;
  RelayResponse done = actionAnswer({.description = "click", .events = {click(3, 3)}});
  done.done = true;
  done.result = RelayResult{.status = "ok", .summary = "all good", .changes = {"a"}};
  h.relay.answers = {bad, done};
  run(h);
  EXPECT_THAT(h.descriptions(), ElementsAre("switch_monitor ignored (invalid display)", "done"));
  EXPECT_TRUE(h.inputs.empty());
  EXPECT_EQ(h.monitor, 0);
  ASSERT_TRUE(h.steps.back().result);
  EXPECT_EQ(h.steps.back().result->summary, "all good");
}

TEST(AutonomousLoopTest, SecretsAreTypedAsExactKeysAtTheDisplayOrigin) {
  Harness h;
  auto sink = std::make_shared<core::MemorySink>();
  h.deps.log = core::Logger(std::make_shared<core::TextHandler>(sink, core::Level::kDebug));
  h.shot = 1;  // origin (1440, 0)
  h.opts.secrets = {{"PW", "Zq9\r\n!\t"}};
  h.opts.hooks.approvalMode = [] { return std::string("all"); };
  h.relay.answers = {
      actionAnswer({.description = "log in", .events = {click(10, 20), typeSecret("PW"), typeSecret("PW")}})};
  run(h);
  ASSERT_EQ(h.inputs.size(), 13u);
  EXPECT_EQ(h.inputs[0].kind, AssistantInput::Kind::kMouse);
  EXPECT_EQ(h.inputs[0].mouse.x, 1450);
  EXPECT_EQ(h.inputs[0].mouse.y, 20);
  std::vector<std::string> keys;
  for (size_t i = 1; i < h.inputs.size(); ++i) {
    EXPECT_TRUE(h.inputs[i].secret);
    EXPECT_EQ(h.inputs[i].key.type, "press");
    keys.push_back(h.inputs[i].key.key);
  }
  EXPECT_THAT(keys, ElementsAre("Z", "q", "9", "enter", "!", "tab", "Z", "q", "9", "enter", "!", "tab"));
  EXPECT_EQ(h.relay.requests[0].secretNames, std::vector<std::string>{"PW"});
  const std::string logText = allLines(*sink);
  EXPECT_NE(logText.find("ai secret typed"), std::string::npos);
  EXPECT_NE(logText.find("asked=false"), std::string::npos);
  for (const auto& s : h.steps) EXPECT_EQ(s.description.find("Zq9"), std::string::npos);
  for (const auto& r : h.relay.requests) EXPECT_EQ(encodeRelayRequest(r).find("Zq9"), std::string::npos);
  EXPECT_EQ(logText.find("Zq9"), std::string::npos);
}

TEST(AutonomousLoopTest, AnUnknownSecretStopsTheWholeActionBeforeAnyEvent) {
  Harness h;
  h.opts.secrets = {{"PW", "x"}, {"lower", "y"}};
  h.relay.answers = {actionAnswer({.description = "fill", .events = {click(1, 1), typeSecret("lower")}}),
                     RelayResponse{.switchMonitor = 0}};
  run(h);
  EXPECT_TRUE(h.inputs.empty());
  EXPECT_EQ(h.steps[0].description, "not done: fill (no secret named lower)");
  EXPECT_EQ(h.relay.requests.at(1).reject, "no secret named lower is available on this computer");
  EXPECT_TRUE(h.relay.requests.at(2).reject.empty());  // sent once
}

TEST(AutonomousLoopTest, RiskyModeAsksOnceForEachSecretAndHonoursARefusal) {
  Harness h;
  h.opts.secrets = {{"PW", "a"}, {"PIN", "1"}};
  std::vector<std::string> prompts;
  int suppressedRuns = 0;
  h.opts.hooks.withInputSuppressed = [&](const std::function<void()>& fn) {
    ++suppressedRuns;
    fn();
  };
  h.opts.hooks.onActionApproval = [&](const std::string& p) {
    prompts.push_back(p);
    return prompts.size() != 3;
  };
  h.relay.answers = {actionAnswer({.description = "pw", .events = {typeSecret("PW")}}),
                     actionAnswer({.description = "pw again", .events = {typeSecret("PW")}}),
                     actionAnswer({.description = "pin", .events = {typeSecret("PIN")}}),
                     actionAnswer({.description = "delete all", .events = {click(1, 1)}, .gated = true})};
  run(h);
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[0], "pw\n\nThis types your secret PW (the AI never sees the value).");
  EXPECT_EQ(prompts[1], "pin\n\nThis types your secret PIN (the AI never sees the value).");
  EXPECT_EQ(prompts[2], "delete all");
  EXPECT_EQ(suppressedRuns, 3);
  EXPECT_EQ(h.inputs.size(), 3u);  // a, a, 1; the refused click never happens
  EXPECT_EQ(h.relay.requests.at(4).reject, "User rejected: delete all");
  EXPECT_THAT(h.descriptions(), ElementsAre("pw", "pw again", "pin", "delete all", "not allowed: delete all", "done"));
  EXPECT_TRUE(h.steps[3].gated);
}

TEST(AutonomousLoopTest, OperatorGateApprovesFromTheQueueAndDropsAPause) {
  Harness h;
  h.opts.safety = "gate-risky";
  h.opts.hooks.approvalMode = [] { return std::string("always"); };
  h.opts.hooks.onActionApproval = [](const std::string&) -> bool {
    ADD_FAILURE() << "the person is not asked for an operator-gated action";
    return false;
  };
  h.control.trySend("pause");
  h.control.trySend("approve");
  h.relay.answers = {actionAnswer({.description = "format disk", .events = {click(5, 5)}, .gated = true})};
  run(h);
  EXPECT_EQ(h.inputs.size(), 1u);
  EXPECT_THAT(h.relay.statuses, ElementsAre("gated", "running", "done"));
}

TEST(AutonomousLoopTest, OperatorGateTimesOutIntoARejection) {
  Harness h;
  auto sink = std::make_shared<core::MemorySink>();
  h.deps.log = core::Logger(std::make_shared<core::TextHandler>(sink, core::Level::kDebug));
  h.opts.safety = "gate-risky";
  h.deps.gateTimeout = 30ms;
  h.relay.answers = {actionAnswer({.description = "format disk", .events = {click(5, 5)}, .gated = true})};
  run(h);
  EXPECT_TRUE(h.inputs.empty());
  EXPECT_GE(h.relay.controlPolls, 2);
  EXPECT_NE(allLines(*sink).find("gate timeout — auto-rejecting"), std::string::npos);
  EXPECT_EQ(h.relay.requests.at(1).reject, "Operator rejected: format disk");
  EXPECT_THAT(h.relay.statuses, ElementsAre("gated", "running", "done"));
}

TEST(AutonomousLoopTest, OperatorGateTakesTheRelaysWord) {
  Harness h;
  h.opts.safety = "gate-risky";
  h.relay.controls = {"", "pause", "reject"};
  h.relay.answers = {actionAnswer({.description = "x", .events = {click(5, 5)}, .gated = true})};
  run(h);
  EXPECT_TRUE(h.inputs.empty());
  EXPECT_EQ(h.relay.requests.at(1).reject, "Operator rejected: x");
}

TEST(AutonomousLoopTest, PauseHoldsTheLoopUntilResume) {
  Harness h;
  h.control.trySend("pause");
  h.control.trySend("pause");
  h.relay.controls = {"", "approve", "resume"};
  h.relay.answers = {actionAnswer({.description = "a", .events = {click(5, 5)}})};
  run(h);
  EXPECT_THAT(h.relay.statuses, ElementsAre("paused", "running", "done"));
  EXPECT_EQ(h.relay.controlPolls, 3);
}

TEST(AutonomousLoopTest, StepFaultsAreReportedAndTheLoopGoesOn) {
  Harness h;
  h.relay.answers = {
      actionAnswer({.description = "look", .error = "cannot see the button"}),
      actionAnswer({.description = "far", .events = {click(5000, 20)}}),
      actionAnswer(
          {.description = "scroll", .events = {{.channel = "input.mouse", .type = "scroll", .delta = 1 << 30}}}),
      actionAnswer({.description = "flood", .events = std::vector<RelayInputEvent>(kMaxActionEvents + 1, click(1, 1))}),
      actionAnswer({.description = "ok",
                    .events = {click(1439, 899), {.channel = "input.mouse", .type = "scroll", .delta = -3}}}),
  };
  RelayResponse exec;
  exec.exec = RelayExec{.command = "rm -rf /tmp/x", .shell = "bash"};
  h.relay.answers.push_back(exec);
  run(h);
  const auto& r = h.relay.requests;
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(h.steps[0].description, "not done: look (cannot see the button)");
  EXPECT_EQ(r[1].reject, "cannot see the button");
  EXPECT_EQ(r[2].reject, "point (5000, 20) is outside every display");
  EXPECT_EQ(r[3].reject, "scroll amount 1073741824 is out of range (at most 100 lines)");
  EXPECT_EQ(r[4].reject, "too many input events (257, at most 256)");
  EXPECT_TRUE(r[5].reject.empty());
  // Nobody at the computer can approve the command: the relay hears that, not a refusal.
  EXPECT_TRUE(r[6].reject.empty());
  EXPECT_EQ(r[6].execResult, R"({"denied":true,"reason":"no one at the computer could approve this command"})");
  ASSERT_EQ(h.inputs.size(), 2u);
  EXPECT_EQ(h.inputs[1].mouse.delta, -3);
  EXPECT_THAT(h.relay.statuses, ElementsAre("done"));
}

TEST(AutonomousLoopTest, CycleFailuresEndTheLoopWithAnError) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    std::string description, error;
    size_t stepCalls;
  } cases[] = {
      {"not a JPEG", [](Harness& h) { h.jpeg = "\x89PNG\r\n\x1a\n"; }, "bad frame",
       "invalid JPEG format: missing SOI marker", 0},
      {"cut JPEG", [](Harness& h) { h.jpeg = fakeJpeg(10, 10).substr(0, 12); }, "bad frame", "unexpected EOF", 0},
      {"no frame", [](Harness& h) { h.deps.frames = [] { return std::optional<Frame>(); }; }, "no frame",
       "no screen frame available", 0},
      {"relay fails", [](Harness& h) { h.relay.answers = {core::fail("relay /api/v1/ai/computer: 401 no")}; },
       "relay error", "relay /api/v1/ai/computer: 401 no", 1},
      {"nothing to do", [](Harness& h) { h.relay.answers = {RelayResponse{.text = "hmm"}}; }, "no action",
       "relay returned neither action nor done", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h);
    run(h);
    ASSERT_FALSE(h.steps.empty());
    EXPECT_EQ(h.steps.back().description, c.description);
    EXPECT_EQ(h.steps.back().errMsg, c.error);
    EXPECT_EQ(h.relay.requests.size(), c.stepCalls);
    EXPECT_THAT(h.relay.statuses, ElementsAre("error"));
  }
}

TEST(AutonomousLoopTest, AskingThePerson) {
  {
    SCOPED_TRACE("no one to ask");
    Harness h;
    RelayResponse ask;
    ask.ask = RelayAsk{.kind = "confirm", .question = "sure?"};
    h.relay.answers = {ask};
    run(h);
    EXPECT_FALSE(h.relay.requests[0].askUser);
    EXPECT_EQ(h.relay.requests[1].userReply, R"x({"other":"(the person cannot answer questions here)"})x");
    EXPECT_EQ(h.steps[1].reply, "(the person cannot answer questions here)");
  }
  {
    SCOPED_TRACE("a secret, then typed");
    Harness h;
    h.opts.hooks.approvalMode = [] { return std::string("all"); };
    h.opts.hooks.onAsk = [](const AskInfo&) { return AskReply{.secretValue = "tops3cret"}; };
    RelayResponse ask;
    ask.ask = RelayAsk{.kind = "secret", .question = "password?", .secretName = "MAIL_PW"};
    h.relay.answers = {ask, actionAnswer({.description = "type", .events = {typeSecret("MAIL_PW")}})};
    run(h);
    EXPECT_TRUE(h.relay.requests[0].secretNames.empty());
    EXPECT_EQ(h.relay.requests[1].userReply, R"({"provided":true,"secret_name":"MAIL_PW"})");
    EXPECT_EQ(h.relay.requests[1].secretNames, std::vector<std::string>{"MAIL_PW"});
    EXPECT_EQ(h.steps[1].reply, "(secret provided)");
    EXPECT_EQ(h.inputs.size(), 9u);
    for (const auto& r : h.relay.requests) EXPECT_EQ(encodeRelayRequest(r).find("tops3cret"), std::string::npos);
  }
  {
    SCOPED_TRACE("stop");
    Harness h;
    h.opts.hooks.onAsk = [](const AskInfo&) { return AskReply{.stop = true, .answer = "go on"}; };
    RelayResponse ask;
    ask.ask = RelayAsk{.kind = "other", .question = "?"};
    h.relay.answers = {ask};
    run(h);
    EXPECT_EQ(h.relay.requests.size(), 1u);
    EXPECT_EQ(h.steps.back().text, "Stopped by the person");
    EXPECT_TRUE(h.steps.back().stopped);
    EXPECT_THAT(h.relay.statuses, ElementsAre("stopped"));
  }
}

TEST(AutonomousLoopTest, EndOfTheSessionEndsTheLoopWithoutAStatus) {
  Harness h;
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  h.opts.safety = "gate-risky";
  h.relay.onStep = [&] {};
  h.relay.answers = {actionAnswer({.description = "x", .events = {click(5, 5)}, .gated = true})};
  h.deps.gateTimeout = 1h;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  runAutonomousLoop(ctx, h.opts, h.deps);
  stopper.join();
  EXPECT_THAT(h.relay.statuses, ElementsAre("gated"));
  EXPECT_TRUE(h.inputs.empty());
}

TEST(AutonomousLoopTest, RenewsTheTokenBesideTheLoop) {
  Harness h;
  h.deps.renewEvery = 5ms;
  h.deps.settle = 40ms;
  h.relay.answers = {RelayResponse{.switchMonitor = 1}};
  run(h);
  EXPECT_GE(h.relay.renewals, 2);
}

}  // namespace
}  // namespace pontis::ai
