// The service's questions reach the person through the asker it is given, with
// the requester named; with no way to ask, every answer is no.
#include <gtest/gtest.h>

#include "exec/log_form.hpp"
#include "host/connect/session_core.hpp"
#include "host/connect/status_ui.hpp"

namespace pontis::host {
namespace {

TEST(ServiceConsentUiTest, QuestionsGoToThePersonAndAnswerNoWithoutThem) {
  struct Asked {
    std::string title, message;
  };
  std::vector<Asked> asked;
  bool answer = true;
  std::vector<const core::Context*> contexts;
  ServiceConsentUi ui(core::Logger(), [&](const core::Context& c, const std::string& t, const std::string& m) {
    asked.push_back({t, m});
    contexts.push_back(&c);
    return answer;
  });
  EXPECT_TRUE(ui.askConnectConsent("Ann (unverified name)"));
  EXPECT_TRUE(ui.askOwnershipClaim("Ann"));
  const core::Context session = core::Context::background();
  EXPECT_TRUE(ui.askExecSession(session));
  answer = false;
  const core::Context request = core::Context::background();
  EXPECT_FALSE(ui.askConnectConsent(request, "Ann"));
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(contexts[3], &request) << "the request's context closes its question";
  EXPECT_EQ(contexts[2], &session) << "the session's end closes the command question";
  EXPECT_EQ(asked[0].title, "Remote support request");
  EXPECT_NE(asked[0].message.find("Ann (unverified name) wants to connect"), std::string::npos);
  EXPECT_NE(asked[1].message.find("Ann asks to become the owner"), std::string::npos);
  EXPECT_EQ(asked[2].title, "AI Support — allow commands?");
  // Standing answers are never the person's to give through a dialog here.
  EXPECT_FALSE(ui.allowAiCommands());

  ServiceConsentUi nobody{core::Logger()};
  EXPECT_FALSE(nobody.askConnectConsent("Ann"));
  EXPECT_FALSE(nobody.askOwnershipClaim("Ann"));
  EXPECT_FALSE(nobody.askExecSession(core::Context::background()));
}

}  // namespace
}  // namespace pontis::host

namespace pontis::host {
namespace {

// Only the overlay and the command question matter here.
class OverlayUi : public StatusUi {
 public:
  std::vector<std::string> overlay;
  std::vector<const core::Context*> asked;
  bool allowAiCommands() override { return false; }
  bool askConsent(bool) override { return false; }
  bool askExecSession(const core::Context& ctx) override {
    asked.push_back(&ctx);
    return true;
  }
  const core::Waitable& cancelRequested() override { return never_; }
  const core::Waitable& endRequested() override { return never_; }
  void drainSignals() override {}
  void setMachineId(const std::string&) override {}
  void setPhase(UiPhase) override {}
  void show(const std::string&) override {}
  void showOverlay(const std::string& line) override { overlay.push_back(line); }

 private:
  core::OneShot never_;
};

// The overlay line reaches the host log: it shows a command only in its log form.
TEST(SessionExecHost, TheOverlayShowsTheLogFormAndTheQuestionGetsTheSessionsContext) {
  OverlayUi ui;
  const exec::ExecHost host = sessionExecHost(false, &ui);
  host.onCommand("sshpass -p hunter2 ssh   admin@db");
  ASSERT_EQ(ui.overlay.size(), 1u);
  EXPECT_EQ(ui.overlay[0], "$ " + exec::execLogCommand("sshpass -p hunter2 ssh   admin@db"));
  EXPECT_EQ(ui.overlay[0].find("   "), std::string::npos);
  // A browser action's label is shown as the runner gave it, not as a command.
  host.onAction("browser: click [3] button \"Sign in\"");
  ASSERT_EQ(ui.overlay.size(), 2u);
  EXPECT_EQ(ui.overlay[1], "browser: click [3] button \"Sign in\"");
  const core::Context session = core::Context::background();
  EXPECT_TRUE(host.askSession(session));
  ASSERT_EQ(ui.asked.size(), 1u);
  EXPECT_EQ(ui.asked[0], &session);
  EXPECT_FALSE(host.granted());
  EXPECT_TRUE(sessionExecHost(true, &ui).granted()) << "a standing consent";
}

}  // namespace
}  // namespace pontis::host
