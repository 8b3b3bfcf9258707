/*
 * Tests how the host builds a worker's command line and how that line reaches the worker.
 * workerArgv turns WorkerParams into a fixed 21-text viewer line, then adds an assistant tail in
 * autonomous mode. moveSecretsToEnv takes the ticket, ICE list and AI token off that line and into
 * environment entries, and the round-trip tests feed the result back through parseWorkerArgs.
 * Further tests cover the ICE JSON codec, the execArgFor table, and launchWorker falling back from
 * a privileged launch to a session launch with one warning.
 */
#include "host/worker_process/worker_argv.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/worker_process/worker_args.hpp"
#include "host/worker_process/worker_launch.hpp"

namespace pontis::host {
namespace {

using ::testing::ElementsAre;

// Baseline viewer parameters. A maxWidth of -1 shows that negative numbers pass through as text,
// and the unset iceServers encodes as null.
WorkerParams params() {
  WorkerParams p;
  p.sessionId = "s1";
  p.fps = 15;
  p.quality = 60;
  p.maxWidth = -1;
  p.monitor = 2;
  p.audio = true;
  return p;
}

// The 21 texts are the executable, the subcommand, seven flag/value pairs and five other texts,
// counting the --ice pair; the true argument shows up as --webrtc=true.
TEST(WorkerArgv, ViewerSessionHasTwentyOneTexts) {
  auto argv = workerArgv("/usr/bin/pontis-remote", "ws://mq", "T1", "https://fallback", true, params());
  EXPECT_THAT(argv, ElementsAre("/usr/bin/pontis-remote", "remote-worker", "--mq", "ws://mq", "--session", "s1",
                                "--ticket", "T1", "--fps", "15", "--quality", "60", "--max-width", "-1", "--monitor",
                                "2", "--webrtc=true", "--ice", "null", "--audio=true", "--video=false"));
}

// Autonomous mode appends nine flag/value pairs, giving 39 texts. An empty but set ICE list
// encodes as "[]" at index 18, whereas an unset list gives null. The mode match is exact, so
// "Autonomous" gets the plain 21-text form.
TEST(WorkerArgv, AutonomousTailAndFallbackServer) {
  auto p = params();
  p.mode = "autonomous";
  p.task = "fix the printer";
  p.safety = "gate-risky";
  p.aiToken = "tok";
  p.maxSteps = 40;
  p.iceServers = std::vector<config::IceServer>{};
  auto argv = workerArgv("x", "ws://mq", "T", "https://fallback", false, p);
  ASSERT_EQ(argv.size(), 39u);
  EXPECT_EQ(argv[18], "[]");
  EXPECT_THAT(std::vector<std::string>(argv.begin() + 21, argv.end()),
              ElementsAre("--mode", "autonomous", "--task", "fix the printer", "--safety", "gate-risky", "--provider",
                          "", "--server", "https://fallback", "--ai-token", "tok", "--max-steps", "40", "--max-seconds",
                          "0", "--gate-timeout", "0"));
  p.serverUrl = "https://own";
  // Index 30 is the --server value, 21 + 9, so a serverUrl of its own replaces the fallback.
  EXPECT_EQ(workerArgv("x", "m", "T", "https://fallback", false, p)[30], "https://own");
  p.mode = "Autonomous";
  EXPECT_EQ(workerArgv("x", "m", "T", "f", false, p).size(), 21u);
}

TEST(WorkerArgv, IceListRoundTrips) {
  // The first entry holds a quote and angle brackets to exercise JSON escaping, and the second is
  // all empty. The encoder writes capitalised member names, and the decoder accepts any letter
  // case.
  std::vector<config::IceServer> list{{{"turn:t.example:3478", "stun:s.example"}, "u\"1", "p<w>"}, {{}, "", ""}};
  const std::string text = encodeWorkerIce(list);
  EXPECT_TRUE(text.starts_with(R"([{"URLs":["turn:t.example:3478","stun:s.example"],"Username":)")) << text;
  auto back = decodeWorkerIce(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].urls, list[0].urls);
  EXPECT_EQ((*back)[0].username, "u\"1");
  EXPECT_EQ((*back)[0].credential, "p<w>");
  // Any letter case of the member names.
  auto lower = decodeWorkerIce(R"([{"urls":["stun:a"],"USERNAME":"x","credential":"y"}])");
  ASSERT_TRUE(lower);
  EXPECT_EQ((*lower)[0].urls, std::vector<std::string>{"stun:a"});
  EXPECT_EQ((*lower)[0].username, "x");
}

// As pinned: granted when the second argument is set or when the first and third both are, ask
// when only the first is set, and off when the first two are clear.
TEST(ExecArgFor, Table) {
  EXPECT_EQ(execArgFor(true, true, false), "--exec=granted");
  EXPECT_EQ(execArgFor(true, false, true), "--exec=granted");
  EXPECT_EQ(execArgFor(true, false, false), "--exec=ask");
  EXPECT_EQ(execArgFor(false, true, false), "--exec=granted");
  EXPECT_EQ(execArgFor(false, false, true), "--exec=off");
}

// The ticket, AI token and ICE list each travel as a flag plus a value, so six texts leave argv.
// The environment entries come out in the order ticket, ICE, AI token, and a flag appended later
// keeps its place.
TEST(MoveSecretsToEnv, TicketTokenAndIceLeaveTheCommandLine) {
  auto p = params();
  p.mode = "autonomous";
  p.aiToken = "ai-secret";
  p.iceServers = std::vector<config::IceServer>{{{"turn:x"}, "user", "cred"}};
  auto argv = workerArgv("exe", "ws://mq", "ticket-secret", "f", false, p);
  argv.push_back("--exec=ask");
  auto split = moveSecretsToEnv(argv);
  ASSERT_EQ(split.env.size(), 3u);
  EXPECT_EQ(split.env[0], "PONTIS_WORKER_TICKET=ticket-secret");
  EXPECT_EQ(split.env[1], "PONTIS_WORKER_ICE=" + encodeWorkerIce(p.iceServers));
  EXPECT_EQ(split.env[2], "PONTIS_WORKER_AI_TOKEN=ai-secret");
  // Six texts fewer, for the three flag/value pairs removed.
  EXPECT_EQ(split.argv.size(), argv.size() - 6);
  for (const auto& a : split.argv) {
    EXPECT_EQ(a.find("secret"), std::string::npos) << a;
    EXPECT_EQ(a.find("cred"), std::string::npos) << a;
  }
  EXPECT_EQ(split.argv.back(), "--exec=ask");

  // The worker reads them back from its environment.
  std::map<std::string, std::string> env;
  // Each entry is split at its first '=', so an '=' inside a value, such as in the ICE JSON, stays
  // in the value.
  for (const auto& e : split.env) env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  WorkerArgs o;
  // The executable and subcommand are skipped, as the worker sees only its flags, and the lookup
  // serves the moved secrets.
  ASSERT_TRUE(parseWorkerArgs(std::vector<std::string>(split.argv.begin() + 2, split.argv.end()), o,
                              [&](const std::string& k) -> std::optional<std::string> {
                                if (env.count(k)) return env[k];
                                return std::nullopt;
                              }));
  EXPECT_EQ(o.session.ticket, "ticket-secret");
  EXPECT_EQ(o.features.assistant.aiToken, "ai-secret");
  ASSERT_EQ(o.session.iceServers.size(), 1u);
  EXPECT_EQ(o.session.iceServers[0].credential, "cred");
  // "=value" forms move too.
  EXPECT_THAT(moveSecretsToEnv({"exe", "remote-worker", "--ticket=abc", "-ice=[]"}).argv,
              ElementsAre("exe", "remote-worker"));
}

// The privileged launcher fails and the session launcher succeeds. The pid comes from the session
// launch, secure is false, the session launcher gets the stripped argv with the ticket in
// extraEnv, and one warning names the session and the error.
TEST(LaunchWorker, SecureFallsBackWithAWarning) {
  auto sink = std::make_shared<core::MemorySink>();
  core::Logger log(std::make_shared<core::TextHandler>(sink, core::Level::kDebug));
  std::vector<std::string> seenArgv;
  platform::LaunchOptions seenOpts;
  LaunchFn priv = [](auto&, auto&) -> core::Result<int> {
    return core::fail("SYSTEM console launch not supported on this platform");
  };
  LaunchFn sess = [&](const std::vector<std::string>& a, const platform::LaunchOptions& o) -> core::Result<int> {
    seenArgv = a;
    seenOpts = o;
    return 4242;
  };
  auto r = launchWorker(true, {"exe", "remote-worker", "--ticket", "t"}, priv, sess, log, "s1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pid, 4242);
  EXPECT_FALSE(r->secure);
  EXPECT_THAT(seenArgv, ElementsAre("exe", "remote-worker"));
  EXPECT_THAT(seenOpts.extraEnv, ElementsAre("PONTIS_WORKER_TICKET=t"));
  auto warns = sink->linesWithMsg("secure-desktop SYSTEM launch failed; falling back to user worker");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], ::testing::HasSubstr("session=s1 error=\"SYSTEM console launch not supported"));

  LaunchFn failing = [](auto&, auto&) -> core::Result<int> { return core::fail("session launch failed"); };
  // A failing session launch comes back with its message unchanged.
  auto bad = launchWorker(false, {"exe"}, priv, failing, log, "s1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "session launch failed");
  EXPECT_EQ(warns.size(), 1u);
}

}  // namespace
}  // namespace pontis::host

// The host's approval mode reaches the worker's assistant, and only an
// autonomous worker is told it.
namespace pontis::host {
namespace {

// For each non-empty mode an autonomous line gains a final "--approval=mode" text, making 40, and
// an empty mode adds nothing. Parsing the line back recovers the same mode, and a viewer line
// never carries the flag.
TEST(WorkerArgv, ApprovalModeRoundTrips) {
  for (const std::string mode : {"risky", "always", "all", ""}) {
    auto p = params();
    p.sessionId = "s";
    p.mode = "autonomous";
    p.task = "t";
    p.aiToken = "tok";
    p.approval = mode;
    auto argv = workerArgv("exe", "ws://mq", "T", "https://f", false, p);
    EXPECT_EQ(argv.size(), mode.empty() ? 39u : 40u) << mode;
    if (!mode.empty()) {
      EXPECT_EQ(argv.back(), "--approval=" + mode);
    }
    argv.push_back("--exec=off");
    WorkerArgs back;
    ASSERT_TRUE(parseWorkerArgs(std::vector<std::string>(argv.begin() + 2, argv.end()), back,
                                [](const std::string&) { return std::nullopt; }));
    EXPECT_EQ(back.features.assistant.approvalMode, mode);
    EXPECT_EQ(back.features.assistant.task, "t");
  }
  auto viewer = params();
  viewer.approval = "always";
  for (const auto& a : workerArgv("exe", "m", "T", "f", false, viewer)) EXPECT_FALSE(a.starts_with("--approval"));
}

}  // namespace
}  // namespace pontis::host
