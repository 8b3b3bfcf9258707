#include "host/worker_argv.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/worker_args.hpp"
#include "host/worker_launch.hpp"

namespace pontis::host {
namespace {

using ::testing::ElementsAre;

WorkerParams params() {
  WorkerParams p;
  p.SessionID = "s1";
  p.FPS = 15;
  p.Quality = 60;
  p.MaxWidth = -1;
  p.Monitor = 2;
  p.Audio = true;
  return p;
}

TEST(WorkerArgv, ViewerSessionHasTwentyOneTexts) {
  auto argv = WorkerArgv("/usr/bin/pontis-remote", "ws://mq", "T1", "https://fallback", true, params());
  EXPECT_THAT(argv, ElementsAre("/usr/bin/pontis-remote", "remote-worker", "--mq", "ws://mq", "--session", "s1",
                                "--ticket", "T1", "--fps", "15", "--quality", "60", "--max-width", "-1",
                                "--monitor", "2", "--webrtc=true", "--ice", "null", "--audio=true", "--video=false"));
}

TEST(WorkerArgv, AutonomousTailAndFallbackServer) {
  auto p = params();
  p.Mode = "autonomous";
  p.Task = "fix the printer";
  p.Safety = "gate-risky";
  p.AIToken = "tok";
  p.MaxSteps = 40;
  p.ICEServers = std::vector<config::ICEServer>{};
  auto argv = WorkerArgv("x", "ws://mq", "T", "https://fallback", false, p);
  ASSERT_EQ(argv.size(), 39u);
  EXPECT_EQ(argv[18], "[]");
  EXPECT_THAT(std::vector<std::string>(argv.begin() + 21, argv.end()),
              ElementsAre("--mode", "autonomous", "--task", "fix the printer", "--safety", "gate-risky", "--provider",
                          "", "--server", "https://fallback", "--ai-token", "tok", "--max-steps", "40",
                          "--max-seconds", "0", "--gate-timeout", "0"));
  p.ServerURL = "https://own";
  EXPECT_EQ(WorkerArgv("x", "m", "T", "https://fallback", false, p)[30], "https://own");
  p.Mode = "Autonomous";
  EXPECT_EQ(WorkerArgv("x", "m", "T", "f", false, p).size(), 21u);
}

TEST(WorkerArgv, IceListRoundTrips) {
  std::vector<config::ICEServer> list{{{"turn:t.example:3478", "stun:s.example"}, "u\"1", "p<w>"}, {{}, "", ""}};
  const std::string text = encodeWorkerICE(list);
  EXPECT_TRUE(text.starts_with(R"([{"URLs":["turn:t.example:3478","stun:s.example"],"Username":)")) << text;
  auto back = decodeWorkerICE(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].URLs, list[0].URLs);
  EXPECT_EQ((*back)[0].Username, "u\"1");
  EXPECT_EQ((*back)[0].Credential, "p<w>");
  // Any letter case of the member names.
  auto lower = decodeWorkerICE(R"([{"urls":["stun:a"],"USERNAME":"x","credential":"y"}])");
  ASSERT_TRUE(lower);
  EXPECT_EQ((*lower)[0].URLs, std::vector<std::string>{"stun:a"});
  EXPECT_EQ((*lower)[0].Username, "x");
}

TEST(ExecArgFor, Table) {
  EXPECT_EQ(ExecArgFor(true, true, false), "--exec=granted");
  EXPECT_EQ(ExecArgFor(true, false, true), "--exec=granted");
  EXPECT_EQ(ExecArgFor(true, false, false), "--exec=ask");
  EXPECT_EQ(ExecArgFor(false, true, false), "--exec=granted");
  EXPECT_EQ(ExecArgFor(false, false, true), "--exec=off");
}

TEST(MoveSecretsToEnv, TicketTokenAndIceLeaveTheCommandLine) {
  auto p = params();
  p.Mode = "autonomous";
  p.AIToken = "ai-secret";
  p.ICEServers = std::vector<config::ICEServer>{{{"turn:x"}, "user", "cred"}};
  auto argv = WorkerArgv("exe", "ws://mq", "ticket-secret", "f", false, p);
  argv.push_back("--exec=ask");
  auto split = moveSecretsToEnv(argv);
  ASSERT_EQ(split.env.size(), 3u);
  EXPECT_EQ(split.env[0], "PONTIS_WORKER_TICKET=ticket-secret");
  EXPECT_EQ(split.env[1], "PONTIS_WORKER_ICE=" + encodeWorkerICE(p.ICEServers));
  EXPECT_EQ(split.env[2], "PONTIS_WORKER_AI_TOKEN=ai-secret");
  EXPECT_EQ(split.argv.size(), argv.size() - 6);
  for (const auto& a : split.argv) {
    EXPECT_EQ(a.find("secret"), std::string::npos) << a;
    EXPECT_EQ(a.find("cred"), std::string::npos) << a;
  }
  EXPECT_EQ(split.argv.back(), "--exec=ask");

  // The worker reads them back from its environment.
  std::map<std::string, std::string> env;
  for (const auto& e : split.env) env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  worker::Opts o;
  ASSERT_TRUE(ParseWorkerArgs(std::vector<std::string>(split.argv.begin() + 2, split.argv.end()), o,
                              [&](const std::string& k) -> std::optional<std::string> {
                                if (env.count(k)) return env[k];
                                return std::nullopt;
                              }));
  EXPECT_EQ(o.Ticket, "ticket-secret");
  EXPECT_EQ(o.Assistant.AIToken, "ai-secret");
  ASSERT_EQ(o.ICEServers.size(), 1u);
  EXPECT_EQ(o.ICEServers[0].Credential, "cred");
  // "=value" forms move too.
  EXPECT_THAT(moveSecretsToEnv({"exe", "remote-worker", "--ticket=abc", "-ice=[]"}).argv,
              ElementsAre("exe", "remote-worker"));
}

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
  auto r = LaunchWorker(true, {"exe", "remote-worker", "--ticket", "t"}, priv, sess, log, "s1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pid, 4242);
  EXPECT_FALSE(r->secure);
  EXPECT_THAT(seenArgv, ElementsAre("exe", "remote-worker"));
  EXPECT_THAT(seenOpts.ExtraEnv, ElementsAre("PONTIS_WORKER_TICKET=t"));
  auto warns = sink->lines_with_msg("secure-desktop SYSTEM launch failed; falling back to user worker");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], ::testing::HasSubstr("session=s1 error=\"SYSTEM console launch not supported"));

  LaunchFn failing = [](auto&, auto&) -> core::Result<int> { return core::fail("session launch failed"); };
  auto bad = LaunchWorker(false, {"exe"}, priv, failing, log, "s1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "session launch failed");
  EXPECT_EQ(warns.size(), 1u);
}

}  // namespace
}  // namespace pontis::host
