// The console's questions and the wording of labels: consent goes to a
// dialog while remote input is held back and is no when nothing can ask; the
// labels of session states, balances, waiting and the loop's decisions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <thread>

#include "exec/exec_host.hpp"
#include "feature/input_event.hpp"
#include "host/console/account_requests.hpp"
#include "host/console/console_ui.hpp"
#include "host/console/standing_pin.hpp"
#include "host/console/support_request.hpp"
#include "support/temp_dir.hpp"

namespace pontis::host {
namespace {

using namespace std::chrono_literals;

// suppressed records whether feature::inputSuppressed() was true at the moment the dialog was
// asked.
struct Asked {
  std::string title, message;
  bool suppressed = false;
};

TEST(ConsoleUi, EveryQuestionGoesToTheDialogWithRemoteInputHeldBack) {
  std::vector<Asked> asked;
  bool answer = true;
  ConsoleUi ui({.ask = [&](const core::Context&, const std::string& title, const std::string& message) {
    asked.push_back({title, message, feature::inputSuppressed()});
    return answer;
  }});
  // The ownership claim is the fourth call but is never put to the dialog; only three questions
  // are recorded.
  EXPECT_TRUE(ui.askConnectConsent("Dana (operator)"));
  answer = false;
  EXPECT_FALSE(ui.askConsent(false)) << "the person's no is the answer";
  EXPECT_FALSE(ui.askExecSession(core::Context::background()));
  EXPECT_FALSE(ui.askOwnershipClaim("Dana")) << "the console grants no ownership";
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].title, "Remote support");
  EXPECT_EQ(asked[0].message, connectConsentQuestion("Dana (operator)"));
  // rfind with position 0 only matches at the start, so this checks that the message begins with
  // the requester's name.
  EXPECT_EQ(asked[0].message.rfind("Dana (operator) wants to connect", 0), 0u);
  EXPECT_EQ(asked[1].title, "Remote support");
  EXPECT_EQ(asked[2].title, "AI Support — allow commands?");
  EXPECT_EQ(asked[2].message, exec::execSessionPrompt()) << "the question names the account commands run as";
  // Remote input is held back during each question and is no longer held back once the questions
  // are over.
  for (const auto& a : asked) EXPECT_TRUE(a.suppressed) << a.title;
  EXPECT_FALSE(feature::inputSuppressed());
}

// A newer connect request supersedes the one being asked about: its
// question leaves the screen at once, and the run's end does the same.
TEST(ConsoleUi, ASupersededConnectTakesItsQuestionOffTheScreen) {
  // run is the UI's own context, and endRun cancels it. request below is a separate context for
  // each iteration.
  auto [run, endRun] = core::withCancel(core::Context::background());
  // Without a cancel, this dialog would block for 10s, so returning well under 5s proves that a
  // cancel ended it.
  auto waitForEnd = [](const core::Context& ctx, const std::string&, const std::string&) {
    // A dialog nobody answers: it ends only when its context does.
    core::waitFirst({&ctx.doneSource()}, 10s);
    return false;
  };
  ConsoleUi ui({.ctx = run, .ask = waitForEnd});
  // Superseding runs first, because ending the run is permanent and would end every later question
  // at once.
  for (const bool byRunEnd : {false, true}) {
    SCOPED_TRACE(byRunEnd ? "the run ended" : "the request was superseded");
    auto [request, supersede] = core::withCancel(core::Context::background());
    // The thread copies the cancel functions. After 200ms it cancels either this request or the
    // whole run while the question is open.
    std::thread newer([&, s = supersede, e = endRun] {
      std::this_thread::sleep_for(200ms);
      byRunEnd ? e() : s();
    });
    const auto start = std::chrono::steady_clock::now();
    // Through the interface the connect handler asks with.
    EXPECT_FALSE(static_cast<ConnectConsenter&>(ui).askConnectConsent(request, "Dana"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the question stayed on the screen";
    newer.join();
  }
}

TEST(ConsoleUi, WithoutAnyDialogProgramTheAnswerIsNo) {
  testing::TempDir empty;
  // saved is "" when PATH was unset, and PATH is then restored as an empty string.
  const char* old = ::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  ConsoleUi ui({});
  const bool consent = ui.askConsent(false);
  const bool connect = ui.askConnectConsent("Dana");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(consent);
  EXPECT_FALSE(connect);
}

TEST(ConsoleUi, HandsOutTheCommandLinesRequestsOnceEachInOrder) {
  // Requests come out in the order given here: sign-in first, then the operator request.
  ConsoleUi ui({.requests = {{.signIn = true}, {.operatorEmail = "op@x.test", .autoStart = true}}});
  auto first = ui.awaitRequest();
  auto second = ui.awaitRequest();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->signIn);
  EXPECT_EQ(second->operatorEmail, "op@x.test");
  EXPECT_FALSE(ui.awaitRequest()) << "served: the run is over";
}

// Remaining time is cut to whole seconds before labelling. 125000ms becomes 125s, shown as 2:05,
// and 59900ms becomes 59s, shown as 0:59. Negative time shows 0:00 while active, and no time at
// all while opening. States match exactly, so "Active" falls through to "Connecting…".
TEST(Labels, SessionStatesAndBalances) {
  struct Case {
    std::string state;
    std::chrono::milliseconds remaining;
    std::string want;
  } states[] = {
      {"opening", 0ms, "Waiting for your supporter to accept…"},
      {"opening", -3000ms, "Waiting for your supporter to accept…"},
      {"opening", 125000ms, "Waiting for your supporter to accept… (2:05)"},
      {"active", 59900ms, "Live — 0:59 remaining"},
      {"active", 3600000ms, "Live — 60:00 remaining"},
      {"active", -5000ms, "Live — 0:00 remaining"},
      {"pending_consent", 10000ms, "Approve remote support?"},
      {"ended", 0ms, "Session ended"},
      {"expired", 5000ms, "Session ended"},
      {"paused", 0ms, "Connecting…"},
      {"", 0ms, "Connecting…"},
      {"Active", 0ms, "Connecting…"},
  };
  for (const auto& c : states) {
    EXPECT_EQ(statusLabel(c.state, std::chrono::duration_cast<std::chrono::seconds>(c.remaining)), c.want)
        << c.state << " " << c.remaining.count();
  }

  // 0.999 is shown as $1.00 but is still low, because the check uses the value and not the label.
  // NaN and +Inf are not low.
  struct Balance {
    double value;
    std::string label;
    bool low;
  } balances[] = {
      {0.5, "$0.50", true},
      {1, "$1.00", false},
      {0.999, "$1.00", true},  // shown rounded, low all the same
      {0, "$0.00", true},
      {-2.5, "$-2.50", true},
      {1234.567, "$1234.57", false},
      {std::nan(""), "$NaN", false},
      {std::numeric_limits<double>::infinity(), "$+Inf", false},
  };
  for (const auto& b : balances) {
    EXPECT_EQ(gasBalanceLabel(b.value), b.label) << b.value;
    EXPECT_EQ(lowBalance(b.value), b.low) << b.value;
  }
}

TEST(Labels, WaitingForASupporter) {
  // The same state, "opening", gives three different labels depending on the three flags. The
  // online message appears only with the second and third flags false and the fourth true.
  EXPECT_EQ(waitLabel("opening", true, false, true), "Invite sent — waiting for them to sign up and accept…");
  EXPECT_EQ(waitLabel("opening", true, false, false), "Invite sent — waiting for them to sign up and accept…");
  EXPECT_EQ(waitLabel("opening", false, false, true), "Support person is not online yet — we'll send them a message.");
  EXPECT_EQ(waitLabel("opening", false, false, false), "Waiting for your supporter to accept…")
      << "anonymous requests have no online flag";
  EXPECT_EQ(waitLabel("opening", false, true, true), "Waiting for your supporter to accept…");
  EXPECT_EQ(waitLabel("active", false, false, true), "Live — 0:00 remaining");
  EXPECT_EQ(waitLabel("", false, false, true), "Connecting…");
}

TEST(RequestLoop, NextActionAndPinReassertion) {
  // Only "active" with true starts and "active" with false asks. "opening" waits, and every other
  // state, including unknown ones, ends.
  EXPECT_EQ(nextAction("active", true), NextAction::kStart);
  EXPECT_EQ(nextAction("active", false), NextAction::kAsk);
  EXPECT_EQ(nextAction("opening", true), NextAction::kWait);
  for (const char* s : {"", "pending_consent", "ended", "declined", "weird"}) {
    EXPECT_EQ(nextAction(s, true), NextAction::kEnd) << s;
  }
  // An empty PIN is always reasserted. With "123456", 7 does not reassert, while 15 and 30 do.
  EXPECT_TRUE(shouldReassertPin("", 7));
  EXPECT_FALSE(shouldReassertPin("123456", 7));
  EXPECT_TRUE(shouldReassertPin("123456", 15));
  EXPECT_TRUE(shouldReassertPin("123456", 30));
}

}  // namespace
}  // namespace pontis::host
