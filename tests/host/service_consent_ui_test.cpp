// The service's questions reach the person through the asker it is given, with
// the requester named; with no way to ask, every answer is no.
#include <gtest/gtest.h>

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
  EXPECT_TRUE(ui.askExecSession());
  answer = false;
  const core::Context request = core::Context::background();
  EXPECT_FALSE(ui.askConnectConsent(request, "Ann"));
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(contexts[3], &request) << "the request's context closes its question";
  EXPECT_EQ(asked[0].title, "Remote support request");
  EXPECT_NE(asked[0].message.find("Ann (unverified name) wants to connect"), std::string::npos);
  EXPECT_NE(asked[1].message.find("Ann asks to become the owner"), std::string::npos);
  EXPECT_EQ(asked[2].title, "AI Support — allow commands?");
  // Standing answers are never the person's to give through a dialog here.
  EXPECT_FALSE(ui.allowAiCommands());

  ServiceConsentUi nobody{core::Logger()};
  EXPECT_FALSE(nobody.askConnectConsent("Ann"));
  EXPECT_FALSE(nobody.askOwnershipClaim("Ann"));
  EXPECT_FALSE(nobody.askExecSession());
}

}  // namespace
}  // namespace pontis::host
