/*
 * Checks how a text mode picks the exec host: only the exact words "granted" and "ask" yield one,
 * and each gets a different set of callbacks. The ask host's askSession passes the session
 * context, a title and a message to the supplied ask function. Input stays suppressed only while
 * that function runs. A last test checks that the session prompt names the account that commands
 * will run as.
 */
#include "exec/exec_host.hpp"

#include <gtest/gtest.h>

#include "feature/input_event.hpp"

namespace pontis::exec {
namespace {

// The ask stub records how often it ran, the title it was given, and whether input was suppressed
// at that moment, so the checks below can read them after the call returns.
TEST(ExecHostForMode, ExactWordsOnly) {
  int asked = 0;
  bool suppressedWhileAsking = false;
  std::string title;
  auto ask = [&](const core::Context&, const std::string& t, const std::string& msg) {
    ++asked;
    title = t;
    suppressedWhileAsking = feature::inputSuppressed();
    EXPECT_TRUE(msg.starts_with("Your supporter's AI assistant wants to run commands"));
    return true;
  };
  // Case matters and there is no fallback: "ASK", "off" and the empty string give no host at all.
  EXPECT_FALSE(execHostForMode("ASK", ask).has_value());
  EXPECT_FALSE(execHostForMode("off", ask).has_value());
  EXPECT_FALSE(execHostForMode("", ask).has_value());

  auto granted = execHostForMode("granted", ask);
  ASSERT_TRUE(granted);
  ASSERT_TRUE(granted->granted);
  EXPECT_TRUE(granted->granted());
  // A granted host answers through granted alone, with no question and no command callback.
  EXPECT_FALSE(granted->askSession);
  EXPECT_FALSE(granted->onCommand);

  auto ah = execHostForMode("ask", ask);
  ASSERT_TRUE(ah && ah->askSession && !ah->granted);
  EXPECT_TRUE(ah->askSession(core::Context::background()));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(title, "AI Support — allow commands?");
  EXPECT_TRUE(suppressedWhileAsking);
  // Suppression is lifted again once the question has been answered.
  EXPECT_FALSE(feature::inputSuppressed());
}

// The session's context reaches the question, so a session that ends takes it off the screen.
TEST(ExecHostForMode, TheQuestionEndsWithTheSession) {
  // Like the dialog: no once the context has ended.
  auto ah = execHostForMode(
      "ask", [](const core::Context& ctx, const std::string&, const std::string&) { return !ctx.done(); });
  ASSERT_TRUE(ah && ah->askSession);
  // The stub says no once the context is done, so after cancel the same host must refuse.
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  EXPECT_TRUE(ah->askSession(ctx));
  cancel();
  EXPECT_FALSE(ah->askSession(ctx));
  EXPECT_FALSE(feature::inputSuppressed());
}

TEST(ExecSessionPrompt, NamesTheAccountCommandsRunAs) {
  const std::string base =
      "Your supporter's AI assistant wants to run commands and use a browser on this computer. Allow for this session?";
  const std::string text = execSessionPrompt();
  ASSERT_TRUE(text.starts_with(base));
  // This test runs as a known account, so its name follows.
  EXPECT_TRUE(text.substr(base.size()).starts_with("\n\nCommands will run as: ")) << text;
  // The account name after the label must not be empty.
  EXPECT_GT(text.size(), base.size() + std::string("\n\nCommands will run as: ").size());
}

}  // namespace
}  // namespace pontis::exec
