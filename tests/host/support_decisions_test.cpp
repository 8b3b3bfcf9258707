// The request step against the service API in memory: what the person sees
// and what the service is told for each answer to a support request, while
// waiting for the supporter, and when the session is over.
#include <gtest/gtest.h>

#include <thread>

#include "host/console/support_request.hpp"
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

// Labels shared by the cases below.
const std::string kUnreachable = "Support person is not reachable — check the email or mobile number.";
const std::string kNotSent = "Couldn't send the request";
// Nothing listens here: a granted session fails to join the queue at once.
const std::string kNoQueue = "http://127.0.0.1:1";

// A handler the fake service calls with the recorded call, returning either a value or an error.
template <typename T>
using Answer = std::function<core::Result<T>(const FakeCall&)>;

template <typename T>
Answer<T> failing(core::Error err) {
  // The error is captured by value, so every call to the handler returns the same error.
  return [err](const FakeCall&) -> core::Result<T> { return std::unexpected(err); };
}

// Answers the polls with `states` in turn, the last one for ever.
template <typename T>
Answer<T> states(std::vector<std::string> all) {
  // The counter sits behind a shared_ptr, so copies of the handler share one position. For
  // {"opening","ended"}, call 0 gives opening, and calls 1, 2 and on give ended, because min(2, 1)
  // is 1.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  return [all, next](const FakeCall&) -> core::Result<T> {
    const size_t i = std::min(next->fetch_add(1), all.size() - 1);
    T out{};
    out.id = "R1";
    out.state = all[i];
    out.agentToken = "agent-token";
    // Every answer points the queue at kNoQueue, so a granted session fails to connect as soon as
    // it runs.
    out.mqServer = kNoQueue;
    return out;
  };
}

class SupportDecisions : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.log = core::Logger(std::make_shared<core::TextHandler>(sink_, core::Level::kDebug));
    env_.ui = &ui_;
    env_.lock = &lock_;
    env_.signInTokens = &signIn_;
    env_.deviceTokens = &deviceTokens_;
    env_.api = fake_;
    // A 10 ms poll keeps each case's wait short.
    env_.pollEvery = 10ms;
    env_.runtime = fakeSessionRuntime;
    // By default a signed-in request is answered with R1 and PIN 4321, and an anonymous one with
    // A1 and its own token.
    fake_->answers.requestSupport = [](const FakeCall&) -> core::Result<api::SupportRequestAnswer> {
      return api::SupportRequestAnswer{.id = "R1", .pin = "4321"};
    };
    fake_->answers.requestSupportAnon = [](const FakeCall&) -> core::Result<api::AnonSupportRequestAnswer> {
      return api::AnonSupportRequestAnswer{.id = "A1", .token = "anon-token"};
    };
  }

  // Runs one request step on a fresh context. Its result tells whether the run is over, and every
  // case here expects false.
  bool step(const PersonRequest& req) { return requestStep(core::Context(), env_, req); }
  std::string lastLabel() const {
    const auto all = ui_.labels();
    // Gives "" when nothing has been shown yet.
    return all.empty() ? "" : all.back();
  }

  std::shared_ptr<core::MemorySink> sink_ = std::make_shared<core::MemorySink>();
  std::shared_ptr<FakeService> fake_ = std::make_shared<FakeService>();
  RecordingUi ui_;
  SessionLock lock_;
  MemoryTokens signIn_;
  MemoryTokens deviceTokens_;
  RequestEnv env_;
};

TEST_F(SupportDecisions, ARefusedRequestShowsWhyAndOnlyARefusedTokenIsDropped) {
  struct Case {
    const char* name;
    bool signedIn;
    core::Error err;
    std::string label;
    bool tokenKept;
  } cases[] = {
      {"unknown supporter", true, serviceError(404, "unknown_operator"), kUnreachable, true},
      {"refused token", true, serviceError(401, "unauthorized"), kNotSent, false},
      {"service failing", true, serviceError(500, "internal"), kNotSent, true},
      {"service unreachable", true, core::Error("connection refused"), kNotSent, true},
      {"anonymous, too many requests", false, serviceError(429, "rate_limited"), "Please wait a moment and try again.",
       true},
      {"anonymous, unknown supporter", false, serviceError(404, "unknown_operator"), kUnreachable, true},
      {"anonymous, service failing", false, serviceError(503, "unavailable"), kNotSent, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)signIn_.save(c.signedIn ? "person-token" : "");
    // Both routes fail with the case's error, so whichever route the step takes meets it.
    fake_->answers.requestSupport = failing<api::SupportRequestAnswer>(c.err);
    fake_->answers.requestSupportAnon = failing<api::AnonSupportRequestAnswer>(c.err);
    EXPECT_FALSE(step({.operatorEmail = "helper@x.test", .problem = "printer", .label = "desk"}));
    EXPECT_EQ(lastLabel(), c.label);
    if (c.signedIn) {
      EXPECT_EQ(signIn_.load().has_value(), c.tokenKept);
    }
    const auto calls = fake_->calls();
    ASSERT_FALSE(calls.empty());
    // The signed-in call's text ends after the problem. The anonymous one carries an empty field,
    // then the problem and the label.
    EXPECT_EQ(calls.back().text(),
              c.signedIn ? "requestSupport helper@x.test printer " : "requestSupportAnon helper@x.test  printer desk");
    EXPECT_EQ(calls.back().token, c.signedIn ? "person-token" : "");
    // Every route is called with kSupportCallTimeout.
    EXPECT_EQ(calls.back().timeout, kSupportCallTimeout);
  }
  // Checked once after all cases, since any case that kept the lock would leave it taken.
  EXPECT_TRUE(lock_.ready()) << "every outcome gives the session lock back";
}

TEST_F(SupportDecisions, ARequestWithoutASupporterIsNotSent) {
  // Without a supporter the step only prompts, and the fake records no call.
  EXPECT_FALSE(step({.problem = "printer"}));
  EXPECT_EQ(lastLabel(), "Enter the supporter's email or mobile number.");
  EXPECT_TRUE(fake_->calls().empty());
}

TEST_F(SupportDecisions, TheWaitEndsAsTheServiceAndThePersonDecide) {
  struct Case {
    const char* name;
    bool signedIn;
    std::vector<std::string> polled;
    bool autoStart;
    bool consent;
    bool cancelWhileWaiting;
    std::string label;      // the last one shown
    std::string finalCall;  // the last call, "" for none after the polls
    bool wentLive;
  } cases[] = {
      {"the service ended it", true, {"opening", "ended"}, false, true, false, "Session ended", "mine", false},
      {"the person declines", true, {"active"}, false, false, false, "Declined", "end R1", false},
      {"the person agrees", true, {"opening", "active"}, false, true, false, "Session ended", "end R1", true},
      {"it starts by itself", true, {"active"}, true, false, false, "Session ended", "end R1", true},
      {"the person cancels", true, {"opening"}, false, true, true, "Request cancelled", "cancel R1", false},
      {"anonymous, ended", false, {"expired"}, false, true, false, "Session ended", "anonStatus A1", false},
      {"anonymous, declined", false, {"active"}, false, false, false, "Declined", "anonEnd A1", false},
      {"anonymous, served", false, {"active"}, true, true, false, "Session ended", "anonEnd A1", true},
      {"anonymous, cancelled", false, {"opening"}, false, true, true, "Request cancelled", "anonCancel A1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake, UI and sink for each case keep call lists, counts and log lines to that case
    // alone.
    fake_ = std::make_shared<FakeService>();
    env_.api = fake_;
    fake_->answers.requestSupport = [](const FakeCall&) -> core::Result<api::SupportRequestAnswer> {
      return api::SupportRequestAnswer{.id = "R1", .pin = "4321"};
    };
    fake_->answers.requestSupportAnon = [](const FakeCall&) -> core::Result<api::AnonSupportRequestAnswer> {
      return api::AnonSupportRequestAnswer{.id = "A1", .token = "anon-token"};
    };
    // Both poll routes answer with the same states, and the case's sign-in decides which route is
    // used.
    fake_->answers.mine = states<api::MineResp>(c.polled);
    fake_->answers.anonStatus = states<api::AnonStatusResp>(c.polled);
    (void)signIn_.save(c.signedIn ? "person-token" : "");
    RecordingUi ui;
    ui.consent = c.consent;
    env_.ui = &ui;
    sink_ = std::make_shared<core::MemorySink>();
    env_.log = core::Logger(std::make_shared<core::TextHandler>(sink_, core::Level::kDebug));

    bool over = true;
    // The step runs on its own thread so the test can cancel while it waits. over starts true, so
    // a false proves the step returned false.
    std::thread t([&] { over = step({.operatorEmail = "helper@x.test", .autoStart = c.autoStart}); });
    if (c.cancelWhileWaiting) {
      // Waiting for at least two polls makes sure the cancel lands during the wait, not before it.
      ASSERT_TRUE(testing::eventually([&] { return fake_->count(c.signedIn ? "mine" : "anonStatus") >= 2; }));
      ui.cancel.fire();
    }
    t.join();

    EXPECT_FALSE(over);
    ASSERT_FALSE(ui.labels().empty());
    EXPECT_EQ(ui.labels().back(), c.label);
    const auto calls = fake_->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().text(), c.finalCall);
    const std::string token = c.signedIn ? "person-token" : "anon-token";
    // Call 0 is the request itself. Every later call must carry the person's token or, when
    // anonymous, the token the request returned.
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].token, token) << calls[i].text();
    const auto labels = ui.labels();
    // The "Live" label shows that the session was granted and run here.
    const bool live = std::find(labels.begin(), labels.end(), "Live — remote support in progress") != labels.end();
    EXPECT_EQ(live, c.wentLive);
    if (c.wentLive) {
      // The session was granted and run here; it could not reach the queue.
      EXPECT_EQ(sink_->linesWithMsg("session ended").size(), 1u);
      EXPECT_NE(sink_->linesWithMsg("session ended")[0].find("mq connect"), std::string::npos);
    }
  }
}

TEST_F(SupportDecisions, TheSignedInRequestsPinIsShownOnlyWhileWaiting) {
  (void)signIn_.save("person-token");
  // The polls see opening and then ended, so the PIN is shown while waiting and blanked with ""
  // when the wait ends.
  fake_->answers.mine = states<api::MineResp>({"opening", "ended"});
  EXPECT_FALSE(step({.operatorEmail = "helper@x.test"}));
  EXPECT_EQ(ui_.pins(), (std::vector<std::string>{"Give your supporter this PIN: 4321", ""}));
}

}  // namespace
}  // namespace pontis::host
