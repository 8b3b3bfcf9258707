#include "host/worker_process/worker_args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "worker/input_loop.hpp"

namespace pontis::host {
namespace {

using Args = std::vector<std::string>;

EnvLookup noEnv() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

TEST(ParseWorkerArgs, FillsOptionsWithDefaults) {
  worker::Opts o;
  ASSERT_TRUE(parseWorkerArgs({"--mq", "ws://m", "--session", "s", "--ticket", "t", "--webrtc", "--max-width=1024"}, o,
                              noEnv()));
  EXPECT_EQ(o.mqServer, "ws://m");
  EXPECT_EQ(o.fps, 15);
  EXPECT_EQ(o.quality, 60);
  EXPECT_EQ(o.maxWidth, 1024);
  EXPECT_TRUE(o.webRtc);
  EXPECT_FALSE(o.audio);
  EXPECT_TRUE(o.iceServers.empty());
  EXPECT_FALSE(o.exec.has_value());
}

TEST(ParseWorkerArgs, Failures) {
  struct Case {
    Args args;
    std::string want;  // prefix of the error
  } cases[] = {
      {{"--mq", "ws://m", "--session", "s"}, "--mq, --session and --ticket are required"},
      {{"--mq", "ws://m", "--session", "s", "--ticket", ""}, "--mq, --session and --ticket are required"},
      {{"--mq", "ws://m", "--session", "s", "--ticket", "t", "--ice", "{bad"}, "--ice: "},
      {{"--mq", "ws://m", "--session", "s", "--ticket", "t", "--ice", "{}"}, "--ice: "},
      {{"--mq", "ws://m", "--session", "s", "--ticket", "t", "--ice", R"([{"URLs":"x"}])"}, "--ice: "},
      {{"--mq", "ws://m", "--session", "s", "--ticket", "t", "--bogus"}, "flag provided but not defined"},
      {{"--mq", "ws://m", "--session", "s", "--ticket", "t", "--fps", "lots"}, "invalid value"},
  };
  for (const auto& c : cases) {
    worker::Opts o;
    o.mqServer = "left over";
    testing::internal::CaptureStderr();
    auto st = parseWorkerArgs(c.args, o, noEnv());
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st) << c.want;
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
    EXPECT_TRUE(o.mqServer.empty());
  }
}

TEST(ParseWorkerArgs, IceNullIsAnEmptyList) {
  worker::Opts o;
  ASSERT_TRUE(parseWorkerArgs({"--mq", "m", "--session", "s", "--ticket", "t", "--ice", "null"}, o, noEnv()));
  EXPECT_TRUE(o.iceServers.empty());
}

TEST(ParseWorkerArgs, FlagsWinOverTheEnvironment) {
  worker::Opts o;
  auto env = [](const std::string& k) -> std::optional<std::string> {
    if (k == kEnvTicket) return "from-env";
    if (k == kEnvIce) return "{broken";
    return std::nullopt;
  };
  ASSERT_TRUE(parseWorkerArgs({"--mq", "m", "--session", "s", "--ticket", "from-flag", "--ice", "[]"}, o, env));
  EXPECT_EQ(o.ticket, "from-flag");
  ASSERT_TRUE(parseWorkerArgs({"--mq", "m", "--session", "s", "--ice", "[]"}, o, env));
  EXPECT_EQ(o.ticket, "from-env");
  auto st = parseWorkerArgs({"--mq", "m", "--session", "s"}, o, env);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("--ice: "));
}

TEST(ExecHostForMode, ExactWordsOnly) {
  int asked = 0;
  bool suppressedWhileAsking = false;
  std::string title;
  auto ask = [&](const std::string& t, const std::string& msg) {
    ++asked;
    title = t;
    suppressedWhileAsking = worker::inputSuppressed();
    EXPECT_TRUE(msg.starts_with("Your supporter's AI assistant wants to run commands"));
    return true;
  };
  EXPECT_FALSE(execHostForMode("ASK", ask).has_value());
  EXPECT_FALSE(execHostForMode("off", ask).has_value());
  EXPECT_FALSE(execHostForMode("", ask).has_value());

  auto granted = execHostForMode("granted", ask);
  ASSERT_TRUE(granted);
  ASSERT_TRUE(granted->granted);
  EXPECT_TRUE(granted->granted());
  EXPECT_FALSE(granted->askSession);
  EXPECT_FALSE(granted->onCommand);

  auto ah = execHostForMode("ask", ask);
  ASSERT_TRUE(ah && ah->askSession && !ah->granted);
  EXPECT_TRUE(ah->askSession());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(title, "AI Support — allow commands?");
  EXPECT_TRUE(suppressedWhileAsking);
  EXPECT_FALSE(worker::inputSuppressed());
}

}  // namespace
}  // namespace pontis::host
