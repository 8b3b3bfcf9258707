/*
 * Tests parseWorkerArgs, which turns a worker's flag list and an environment lookup into
 * WorkerArgs, with connection settings in session and assistant and command settings in features.
 * Each test passes its own lookup function, so environment fallbacks can be scripted per case. The
 * cases pin the defaults and the error message prefixes. They also check that a failed parse
 * leaves the output cleared, that flags beat environment values, and how the test relay timeout
 * read from the environment is range-checked.
 */
#include "host/worker_process/worker_args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pontis::host {
namespace {

using Args = std::vector<std::string>;

// A lookup that answers nothing for every key, so only the flags count.
EnvLookup noEnv() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

// Only the three required flags and two extras are given, so the rest must come out at their
// defaults: fps 15, quality 60, no audio, no ICE servers and no exec feature.
TEST(ParseWorkerArgs, FillsOptionsWithDefaults) {
  WorkerArgs parsed;
  ASSERT_TRUE(parseWorkerArgs({"--mq", "ws://m", "--session", "s", "--ticket", "t", "--webrtc", "--max-width=1024"},
                              parsed, noEnv()));
  const worker::Opts& o = parsed.session;
  EXPECT_EQ(o.mqServer, "ws://m");
  EXPECT_EQ(o.fps, 15);
  EXPECT_EQ(o.quality, 60);
  EXPECT_EQ(o.maxWidth, 1024);
  EXPECT_TRUE(o.webRtc);
  EXPECT_FALSE(o.audio);
  EXPECT_TRUE(o.iceServers.empty());
  EXPECT_FALSE(parsed.features.exec.has_value());
  EXPECT_TRUE(parsed.features.assistant.task.empty());
}

// Each case must fail with a message that starts with want. The output is pre-filled with "left
// over" to show that a failure resets both the session and the features. The ICE cases are
// unparseable JSON, an object instead of a list, and an entry whose URLs member is a string.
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
    WorkerArgs o;
    o.session.mqServer = "left over";
    o.features.assistant.task = "left over";
    // Stderr is captured and discarded, so anything the parser prints for a bad flag stays out of
    // the test output.
    testing::internal::CaptureStderr();
    auto st = parseWorkerArgs(c.args, o, noEnv());
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st) << c.want;
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
    EXPECT_TRUE(o.session.mqServer.empty());
    EXPECT_TRUE(o.features.assistant.task.empty());
  }
}

// The JSON literal null is accepted for --ice and yields no servers, which is what workerArgv
// emits when no list is set.
TEST(ParseWorkerArgs, IceNullIsAnEmptyList) {
  WorkerArgs o;
  ASSERT_TRUE(parseWorkerArgs({"--mq", "m", "--session", "s", "--ticket", "t", "--ice", "null"}, o, noEnv()));
  EXPECT_TRUE(o.session.iceServers.empty());
}

// First call: the ticket flag beats kEnvTicket. Second call: with no --ticket the environment
// value is used, and the "[]" flag keeps the broken environment ICE from being read. Third call:
// without --ice the broken environment value is parsed, and it fails under the --ice: prefix.
TEST(ParseWorkerArgs, FlagsWinOverTheEnvironment) {
  WorkerArgs o;
  auto env = [](const std::string& k) -> std::optional<std::string> {
    if (k == kEnvTicket) return "from-env";
    if (k == kEnvIce) return "{broken";
    return std::nullopt;
  };
  ASSERT_TRUE(parseWorkerArgs({"--mq", "m", "--session", "s", "--ticket", "from-flag", "--ice", "[]"}, o, env));
  EXPECT_EQ(o.session.ticket, "from-flag");
  ASSERT_TRUE(parseWorkerArgs({"--mq", "m", "--session", "s", "--ice", "[]"}, o, env));
  EXPECT_EQ(o.session.ticket, "from-env");
  auto st = parseWorkerArgs({"--mq", "m", "--session", "s"}, o, env);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("--ice: "));
}

// The assistant's settings and the command hooks go to the features, not the session.
TEST(ParseWorkerArgs, FeatureSettingsGoToTheFeatures) {
  WorkerArgs o;
  // Mode, task, max steps and exec are all given together, so one parse shows where each of them
  // lands.
  ASSERT_TRUE(parseWorkerArgs({"--mq", "m", "--session", "s", "--ticket", "t", "--mode", "autonomous", "--task",
                               "tidy the desktop", "--max-steps", "7", "--exec", "granted"},
                              o, noEnv()));
  EXPECT_TRUE(o.session.autonomous());
  EXPECT_EQ(o.features.assistant.task, "tidy the desktop");
  EXPECT_EQ(o.features.assistant.maxSteps, 7);
  // The exec feature must exist and carry a granted callable, and for "granted" that callable
  // returns true.
  ASSERT_TRUE(o.features.exec && o.features.exec->granted);
  EXPECT_TRUE(o.features.exec->granted());
}

// The test option only ever shortens the relay's limit; anything else stops the worker with its name.
TEST(ParseWorkerArgs, TestRelayTimeoutFromTheEnvironment) {
  // Unset gives no timeout, and the values 3 and 90 are accepted as seconds. Zero, 91, negative,
  // empty, suffixed, space-led and oversized texts are all refused.
  const Args args{"--mq", "m", "--session", "s", "--ticket", "t"};
  struct Case {
    std::optional<std::string> value;
    std::optional<core::Duration> want;  // none with a value: refused
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"3", std::chrono::seconds(3)},
      {"90", std::chrono::seconds(90)},
      {"0", std::nullopt},
      {"91", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"3s", std::nullopt},
      {" 3", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = [&c](const std::string& k) -> std::optional<std::string> {
      return k == kEnvTestRelayTimeout ? c.value : std::nullopt;
    };
    WorkerArgs o;
    auto st = parseWorkerArgs(args, o, env);
    const std::string label = c.value.value_or("(unset)");
    // Success is expected when the variable is unset or accepted. Otherwise the parse must fail
    // with a message led by the variable's name, and the output must be left cleared.
    if (!c.value || c.want) {
      ASSERT_TRUE(st) << label << ": " << st.error().message();
      EXPECT_EQ(o.testRelayTimeout, c.want) << label;
    } else {
      ASSERT_FALSE(st) << label;
      EXPECT_TRUE(st.error().message().starts_with(kEnvTestRelayTimeout)) << st.error().message();
      EXPECT_FALSE(o.testRelayTimeout) << label;
      EXPECT_TRUE(o.session.mqServer.empty()) << label;
    }
  }
}

}  // namespace
}  // namespace pontis::host
