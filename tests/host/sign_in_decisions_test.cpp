// Sign-in and the account requests against the service API in memory: a
// stored token is used as it is, a new one is kept only after a sign-in that
// worked, and each failure reads as what happened.
#include <gtest/gtest.h>

#include <thread>

#include "host/console/support_request.hpp"
#include "host/recording_ui.hpp"
#include "support/api/fake_service.hpp"
#include "support/eventually.hpp"

namespace pontis::host {
namespace {

using namespace std::chrono_literals;
using testing::FakeCall;
using testing::FakeService;
using testing::serviceError;

// Fixture that wires a RequestEnv to in-memory token stores, a session lock, a debug-level log
// sink and a fake service. Each test then judges what requestStep did from the recording UI and
// the fake's call list.
class SignInDecisions : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.log = core::Logger(std::make_shared<core::TextHandler>(sink_, core::Level::kDebug));
    env_.lock = &lock_;
    env_.signInTokens = &signIn_;
    env_.deviceTokens = &deviceTokens_;
    env_.api = fake_;
    // Default account answer. The table tests replace the fake and this answer for each case.
    fake_->answers.accountSummary = [](const FakeCall&) -> core::Result<api::AccountSummary> {
      return api::AccountSummary{.email = "person@x.test", .plan = "team", .gasBalance = 0.5};
    };
  }

  std::shared_ptr<core::MemorySink> sink_ = std::make_shared<core::MemorySink>();
  std::shared_ptr<FakeService> fake_ = std::make_shared<FakeService>();
  SessionLock lock_;
  MemoryTokens signIn_;
  MemoryTokens deviceTokens_;
  // env_ is declared last, so it is built after, and destroyed before, the lock and token stores
  // it points at.
  RequestEnv env_;
};

// Each row fixes the stored token and how login ends. The checks cover the login count, the last
// label, the token left stored, the device events and the fake's calls. For example, "a sign-in
// that fails" starts with an empty store and login returns "exchange status 500". The label then
// reads "Sign-in failed: exchange status 500", nothing is saved and no account is read.
TEST_F(SignInDecisions, EachWayASignInEnds) {
  enum class Login { kNotNeeded, kWorks, kFails, kCancelled };
  struct Case {
    const char* name;
    std::string stored;
    Login login;
    // When false, accountSummary fails with a 500. That row still expects "Signed in" and the new
    // token kept; only the "signed in …" event is missing.
    bool accountAnswers;
    std::string label;
    std::string tokenAfter;
    std::vector<std::string> events;
  } cases[] = {
      {"a stored token",
       "old-token",
       Login::kNotNeeded,
       true,
       "Signed in",
       "old-token",
       {"signed in person@x.test team $0.50 low"}},
      {"a sign-in that works",
       "",
       Login::kWorks,
       true,
       "Signed in",
       "new-token",
       {"signed in person@x.test team $0.50 low"}},
      {"the account cannot be read", "", Login::kWorks, false, "Signed in", "new-token", {}},
      {"a sign-in that fails", "", Login::kFails, true, "Sign-in failed: exchange status 500", "", {}},
      {"a sign-in the person cancels", "", Login::kCancelled, true, "Sign-in cancelled", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case, so calls() holds only this case's requests.
    fake_ = std::make_shared<FakeService>();
    env_.api = fake_;
    // Captures c by reference. This is sound because the fake is replaced before c goes out of
    // scope.
    fake_->answers.accountSummary = [&](const FakeCall&) -> core::Result<api::AccountSummary> {
      if (!c.accountAnswers) return std::unexpected(serviceError(500, "internal"));
      return api::AccountSummary{.email = "person@x.test", .plan = "team", .gasBalance = 0.5};
    };
    (void)signIn_.save(c.stored);
    RecordingUi ui;
    env_.ui = &ui;
    int logins = 0;
    // Counts every call. kNotNeeded falls through to a failure, so an unexpected login shows both
    // in the count and in a wrong label.
    env_.signIn.login = [&](const core::Context& ctx, const core::Logger&, const BrowserOpener&,
                            const config::Config&) -> core::Result<LoginResult> {
      ++logins;
      switch (c.login) {
        case Login::kWorks: return LoginResult{.token = "new-token", .email = "person@x.test"};
        case Login::kFails: return core::fail("exchange status 500");
        case Login::kCancelled:
          // The cancel goes through the UI. Login then waits up to 10s for its own context to end
          // and returns that context's error, which reads as "Sign-in cancelled".
          ui.cancel.fire();
          core::waitFirst({&ctx.doneSource()}, 10s);
          return std::unexpected(ctx.err());
        case Login::kNotNeeded: break;
      }
      return core::fail("no login expected");
    };

    EXPECT_FALSE(requestStep(core::Context(), env_, {.signIn = true}));

    // A stored token means login is never called; every other row calls it exactly once.
    EXPECT_EQ(logins, c.login == Login::kNotNeeded ? 0 : 1);
    ASSERT_FALSE(ui.labels().empty());
    EXPECT_EQ(ui.labels().back(), c.label);
    EXPECT_EQ(signIn_.load().value_or(""), c.tokenAfter);
    EXPECT_EQ(ui.events(), c.events);
    const auto calls = fake_->calls();
    // Without a token no service call is made. With one, the only call is accountSummary, made
    // with whichever token is left stored, old or new.
    if (c.tokenAfter.empty()) {
      EXPECT_TRUE(calls.empty()) << "no account is read without a token";
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].text(), "accountSummary");
      EXPECT_EQ(calls[0].token, c.tokenAfter);
    }
  }
}

// Sign-out clears the stored token, shows an empty support PIN once, sets a single "Signed out"
// label and makes no service call.
TEST_F(SignInDecisions, SignOutForgetsTheTokenAndThePin) {
  (void)signIn_.save("person-token");
  RecordingUi ui;
  env_.ui = &ui;
  EXPECT_FALSE(requestStep(core::Context(), env_, {.signOut = true}));
  EXPECT_FALSE(signIn_.load());
  EXPECT_EQ(ui.supportPins(), std::vector<std::string>{""});
  EXPECT_EQ(ui.labels(), std::vector<std::string>{"Signed out"});
  EXPECT_TRUE(fake_->calls().empty());
}

// The person sees whose account will own the computer before it is
// registered; when that cannot be told, nothing is registered.
TEST_F(SignInDecisions, RegisteringNeedsASignInShowsTheAccountAndSaysWhyTheServiceRefused) {
  // Shown once the account's e-mail is known, before registerDeviceWithProof is called. Rows that
  // stop earlier never show it.
  const std::string kShown = "Registering this computer to person@x.test…";
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> email;  // none: the account cannot be read
    // The error every registerDeviceWithProof call returns; only the last two rows reach that
    // call.
    core::Error err;
    // Labels in order. A 409 "device_owned" becomes the owner-must-remove message, while any other
    // refusal, such as 403 "forbidden", is shown as "Register failed: forbidden".
    std::vector<std::string> labels;
    std::vector<std::string> calls;
  } cases[] = {
      {"not signed in", "", "person@x.test", core::Error(""), {"Sign in first"}, {}},
      {"the account cannot be read",
       "person-token",
       std::nullopt,
       core::Error(""),
       {"Register failed: internal"},
       {"accountSummary"}},
      {"an account without an e-mail address",
       "person-token",
       "",
       core::Error(""),
       {"Register failed: the signed-in account has no e-mail address"},
       {"accountSummary"}},
      {"owned by another account",
       "person-token",
       "person@x.test",
       serviceError(409, "device_owned"),
       {kShown, "This computer is registered to another account — its owner must remove it first"},
       {"accountSummary", "registerDeviceWithProof hw-test-1 "}},
      {"any other refusal",
       "person-token",
       "person@x.test",
       serviceError(403, "forbidden"),
       {kShown, "Register failed: forbidden"},
       {"accountSummary", "registerDeviceWithProof hw-test-1 "}},
  };
  // Set once for all rows; it appears as the first argument of the recorded register call.
  env_.hardwareId = "hw-test-1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = std::make_shared<FakeService>();
    env_.api = fake_;
    fake_->answers.accountSummary = [&](const FakeCall&) -> core::Result<api::AccountSummary> {
      if (!c.email) return std::unexpected(serviceError(500, "internal"));
      return api::AccountSummary{.email = *c.email, .plan = "team", .gasBalance = 0.5};
    };
    // Registering is never granted here, so every row ends on a failure label.
    fake_->answers.registerDeviceWithProof = [&](const FakeCall&) -> core::Result<api::DeviceRegistrationAnswer> {
      return std::unexpected(c.err);
    };
    (void)signIn_.save(c.token);
    RecordingUi ui;
    env_.ui = &ui;
    EXPECT_FALSE(requestStep(core::Context(), env_, {.registerDevice = true}));
    EXPECT_EQ(ui.labels(), c.labels);
    auto calls = fake_->callTexts();
    // The label is this computer's host name: only its presence matters here.
    for (auto& t : calls) {
      // Keeps the text up to and including the second space. So "registerDeviceWithProof hw-test-1
      // somehost" becomes "registerDeviceWithProof hw-test-1 ".
      if (t.starts_with("registerDeviceWithProof")) t = t.substr(0, t.find(' ', t.find(' ') + 1) + 1);
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_TRUE(ui.events().empty()) << "the device status stays as it was";
  }
}

}  // namespace
}  // namespace pontis::host
