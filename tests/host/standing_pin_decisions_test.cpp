// The standing PIN against the service API in memory: when the PIN is
// fetched again, what a refused token does, and each answer to a session
// opened with the PIN — declined, not granted, or served here.
#include <gtest/gtest.h>

#include "core/task.hpp"
#include "host/console/standing_pin.hpp"
#include "host/fake_runtime.hpp"
#include "host/recording_ui.hpp"
#include "support/api/fake_service.hpp"
#include "support/eventually.hpp"

namespace pontis::host {
namespace {

using namespace std::chrono_literals;
using testing::FakeCall;
using testing::FakeService;
using testing::serviceError;

// Nothing listens here: a granted session fails to join the queue at once.
const std::string kNoQueue = "http://127.0.0.1:1";

// Wires an InboundEnv to a recording UI, a store holding "person-token", a session lock, a fake
// session runtime and a 10ms tick. By default, consent grants session S1 with the queue address
// nothing listens on.
class StandingPinDecisions : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.log = core::Logger(std::make_shared<core::TextHandler>(sink_, core::Level::kDebug));
    env_.ui = &ui_;
    env_.signInTokens = &tokens_;
    env_.lock = &lock_;
    env_.api = fake_;
    env_.tick = 10ms;
    env_.runtime = fakeSessionRuntime;
    fake_->answers.consent = [](const FakeCall&) -> core::Result<api::ConsentAnswer> {
      return api::ConsentAnswer{.agentToken = "agent-token", .mqServer = kNoQueue, .sessionId = "S1"};
    };
  }
  // Runs the inbound listener as a Task. The tests keep it inside a block and check results only
  // after that block ends.
  core::Task listen() {
    return core::Task(core::Context(), [this](const core::Context& c) { runInboundListener(c, env_); });
  }

  std::shared_ptr<core::MemorySink> sink_ = std::make_shared<core::MemorySink>();
  std::shared_ptr<FakeService> fake_ = std::make_shared<FakeService>();
  RecordingUi ui_;
  MemoryTokens tokens_{"person-token"};
  SessionLock lock_;
  InboundEnv env_;
};

// shouldReassertPin is true whenever no PIN is known at any tick. Otherwise it is true only on
// multiples of 15: ticks 1, 14 and 31 are false, and 15 and 30 are true.
TEST(StandingPinTicks, ThePinIsFetchedWhenUnknownAndOnEveryFifteenthTick) {
  struct Case {
    std::string lastPin;
    int64_t tick;
    bool want;
  } cases[] = {{"", 1, true},      {"", 7, true},      {"4321", 1, false}, {"4321", 14, false},
               {"4321", 15, true}, {"4321", 30, true}, {"4321", 31, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(shouldReassertPin(c.lastPin, c.tick), c.want) << "pin '" << c.lastPin << "' tick " << c.tick;
  }
}

// handleInboundClaim for session S1. autoConnect and the UI's answer decide whether the person is
// asked; the consent result decides whether the session goes live. For example, with autoConnect
// on, the person is not asked, the accept fails with 409 "not_pending", and the label is "Couldn't
// start the session".
TEST_F(StandingPinDecisions, EachAnswerToASessionOpenedWithThePin) {
  struct Case {
    const char* name;
    bool autoConnect;
    bool consent;
    core::Result<api::ConsentAnswer> granted;
    bool asked;
    std::vector<std::string> calls;
    std::string label;
    bool wentLive;
  } cases[] = {
      {"the person declines", false, false, {}, true, {"consent S1 decline"}, "Declined", false},
      {"the service does not grant it",
       true,
       true,
       std::unexpected(serviceError(409, "not_pending")),
       false,
       {"consent S1 accept"},
       "Couldn't start the session",
       false},
      {"the person agrees",
       false,
       true,
       api::ConsentAnswer{.agentToken = "a", .mqServer = kNoQueue},
       true,
       {"consent S1 accept", "end S1"},
       "Session ended",
       true},
      {"auto-connect serves it unasked",
       true,
       false,
       api::ConsentAnswer{.agentToken = "a", .mqServer = kNoQueue},
       false,
       {"consent S1 accept", "end S1"},
       "Session ended",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = std::make_shared<FakeService>();
    // Captures the result by value, so the answer does not depend on c.
    fake_->answers.consent = [granted = c.granted](const FakeCall&) { return granted; };
    RecordingUi ui;
    ui.consent = c.consent;
    env_.ui = &ui;
    // A new sink for each case, so log line counts cover this case only.
    sink_ = std::make_shared<core::MemorySink>();
    env_.log = core::Logger(std::make_shared<core::TextHandler>(sink_, core::Level::kDebug));

    handleInboundClaim(core::Context(), env_, *fake_->bearer("person-token", 10s), "S1", c.autoConnect);

    EXPECT_EQ(ui.asked(), c.asked ? std::vector<std::string>{"consent"} : std::vector<std::string>{});
    EXPECT_EQ(fake_->callTexts(), c.calls);
    ASSERT_FALSE(ui.labels().empty());
    EXPECT_EQ(ui.labels().back(), c.label);
    const auto labels = ui.labels();
    EXPECT_EQ(std::find(labels.begin(), labels.end(), "Live — remote support in progress") != labels.end(), c.wentLive);
    if (c.wentLive) {
      // Phase "2" while live, then "0" when idle again.
      EXPECT_EQ(ui.phases(), (std::vector<std::string>{"2", "0"})) << "live, then idle again";
      ASSERT_EQ(sink_->linesWithMsg("inbound session ended").size(), 1u);
      // The session ends because joining the queue at kNoQueue fails, which shows as "mq connect"
      // in the end line.
      EXPECT_NE(sink_->linesWithMsg("inbound session ended")[0].find("mq connect"), std::string::npos);
    }
    // The error row logs the refusal with the service's detail.
    if (!c.granted) {
      ASSERT_EQ(sink_->linesWithMsg("inbound consent failed").size(), 1u);
      EXPECT_NE(sink_->linesWithMsg("inbound consent failed")[0].find("detail=not_pending"), std::string::npos);
    }
  }
}

// " 4321\n" is shown as "4321". With autoConnect on and mine reporting "pending_consent", the
// listener accepts S1 and ends it; the first four calls must come in this order.
TEST_F(StandingPinDecisions, ThePinIsShownTrimmedAndASessionWaitingForConsentIsServed) {
  fake_->answers.standingPin = [](const FakeCall&) -> core::Result<api::StandingPinAnswer> {
    return api::StandingPinAnswer{.pin = " 4321\n"};
  };
  fake_->answers.mine = [](const FakeCall&) -> core::Result<api::MineResp> {
    return api::MineResp{.id = "S1", .state = "pending_consent"};
  };
  ui_.autoConnect = true;
  {
    auto run = listen();
    ASSERT_TRUE(testing::eventually([&] { return fake_->count("end") >= 1; }));
  }
  const auto calls = fake_->callTexts();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
            (std::vector<std::string>{"standingPin keep", "mine", "consent S1 accept", "end S1"}));
  ASSERT_FALSE(ui_.supportPins().empty());
  EXPECT_EQ(ui_.supportPins().front(), "4321");
  // The lock is released after the session, so a later claim can take it.
  EXPECT_TRUE(lock_.ready()) << "the session lock is given back";
}

// A 401 from either the PIN fetch or the poll clears the stored token, emits "signed out" and ends
// with an empty PIN on screen.
TEST_F(StandingPinDecisions, ARefusedTokenSignsThePersonOut) {
  struct Case {
    const char* name;
    bool pinRefused;  // else the poll is
  } cases[] = {{"the PIN is refused", true}, {"the poll is refused", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = std::make_shared<FakeService>();
    env_.api = fake_;
    RecordingUi ui;
    env_.ui = &ui;
    (void)tokens_.save("person-token");
    fake_->answers.standingPin = [&](const FakeCall&) -> core::Result<api::StandingPinAnswer> {
      if (c.pinRefused) return std::unexpected(serviceError(401, "unauthorized"));
      return api::StandingPinAnswer{.pin = "4321"};
    };
    fake_->answers.mine = [](const FakeCall&) -> core::Result<api::MineResp> {
      return std::unexpected(serviceError(401, "unauthorized"));
    };
    {
      auto run = listen();
      ASSERT_TRUE(testing::eventually([&] { return !tokens_.load(); }));
    }
    const auto events = ui.events();
    EXPECT_NE(std::find(events.begin(), events.end(), "signed out"), events.end());
    ASSERT_FALSE(ui.supportPins().empty());
    EXPECT_EQ(ui.supportPins().back(), "") << "no PIN left on screen";
  }
}

// With no stored token, the listener makes no service call at all during ten 10ms ticks.
TEST_F(StandingPinDecisions, WithoutASignInTheServiceIsNotAsked) {
  (void)tokens_.clear();
  {
    auto run = listen();
    std::this_thread::sleep_for(100ms);  // ten ticks
  }
  EXPECT_TRUE(fake_->calls().empty());
}

// With an hour-long tick, only refresh requests act. While the lock is held, a refresh is skipped
// and logged without any call. After unlocking, a refresh makes the one call "standingPin refresh"
// and shows 9999.
TEST_F(StandingPinDecisions, AManualRefreshWaitsForNoSessionAndAsksForANewPin) {
  fake_->answers.standingPin = [](const FakeCall& c) -> core::Result<api::StandingPinAnswer> {
    // The args tell a refresh from a keep, and each gets a different PIN.
    return api::StandingPinAnswer{.pin = c.args == "refresh" ? "9999" : "4321"};
  };
  env_.tick = 1h;  // only the refresh acts
  // With the lock held, the listener treats a session as in progress.
  ASSERT_TRUE(lock_.tryLock());
  {
    auto run = listen();
    (void)ui_.refresh.trySend(true);
    ASSERT_TRUE(testing::eventually(
        [&] { return !sink_->linesWithMsg("standing PIN refresh skipped — a session is in progress").empty(); }));
    EXPECT_TRUE(fake_->calls().empty());
    lock_.unlock();
    (void)ui_.refresh.trySend(true);
    ASSERT_TRUE(testing::eventually([&] { return fake_->count("standingPin") == 1; }));
    ASSERT_TRUE(testing::eventually([&] { return !ui_.supportPins().empty(); }));
  }
  EXPECT_EQ(fake_->callTexts(), std::vector<std::string>{"standingPin refresh"});
  EXPECT_EQ(ui_.supportPins(), std::vector<std::string>{"9999"});
}

}  // namespace
}  // namespace pontis::host
