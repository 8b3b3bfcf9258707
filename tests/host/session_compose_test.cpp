// The worker process's session as its command line composes it, with a
// feature of a module of its own plugged in through the runtime.
#include "host/worker_process/session_compose.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "host/worker_process/worker_args.hpp"
#include "mq/fake_mq_server.hpp"
#include "support/feature/test_feature.hpp"
#include "support/platform/fake_os_layer.hpp"

namespace pontis::host {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using TestFeature = pontis::testing::TestFeature;

struct WorkerSessionTest : ::testing::Test {
  mq::testing::FakeMqServer srv;
  std::shared_ptr<core::MemorySink> sink = std::make_shared<core::MemorySink>();
  std::shared_ptr<TestFeature> feature = std::make_shared<TestFeature>(TestFeature::Options{.ownsAnnouncement = true});
  SessionRuntime runtime;
  std::pair<core::Context, core::CancelFn> ctx = core::withCancel(core::Context::background());
  std::future<core::Status> result;

  void SetUp() override {
    auto os = std::make_shared<platform::FakeOsLayer>();
    os->unchanged = true;
    runtime.env.desktop = std::make_shared<platform::Desktop>(os);
    runtime.plugins.features.push_back(feature);
  }
  void TearDown() override {
    ctx.second();
    if (result.valid()) result.wait();
  }
  // Runs the session the way the remote-worker role does, from its command line.
  void start(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--mq", srv.url(), "--session", "s1", "--ticket", "T1"};
    args.insert(args.end(), extra.begin(), extra.end());
    WorkerArgs parsed;
    ASSERT_TRUE(parseWorkerArgs(args, parsed, [](const std::string&) { return std::nullopt; }));
    parsed.session.log = core::Logger(std::make_shared<core::TextHandler>(sink, core::Level::kDebug));
    result = std::async(std::launch::async, [this, parsed] {
      return runComposedSession(ctx.first, parsed.session, parsed.features, runtime);
    });
  }
  std::string expect(const std::string& prefix) {
    for (int i = 0; i < 2000; ++i) {
      auto m = srv.next(3s);
      if (m.empty()) break;
      if (m.starts_with(prefix)) return m;
    }
    return "no message starting with " + prefix;
  }
  void authenticate() {
    expect("42/remote,[\"auth\"");
    srv.send(R"(42/remote,["auth_ok",{}])");
  }
};

TEST_F(WorkerSessionTest, AViewerSessionCarriesThePluggedInFeature) {
  start({});
  authenticate();
  EXPECT_EQ(expect("42/remote,[\"worker.ready\""), R"(42/remote,["worker.ready",{"session_id":"s1"}])");
  EXPECT_EQ(expect("42/remote,[\"test.caps\""), R"(42/remote,["test.caps",{"session_id":"s1","test":true}])");
  srv.send(R"(42/remote,["test.ping",{}])");
  EXPECT_TRUE(feature->waitEvents(1, 5s));
  ctx.second();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  auto summary = sink->linesWithMsg("remote session summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_THAT(summary[0], HasSubstr("browser_actions=2 commands=1 mouse_events=0 key_events=0 sealed_secret_inputs=3"));
}

// Commands offered on the command line bring the command runner in: it owns
// the announcement and carries the other features' members in it.
TEST_F(WorkerSessionTest, OfferedCommandsBringTheRunnerIn) {
  feature = std::make_shared<TestFeature>(TestFeature::Options{});
  runtime.plugins.features = {feature};
  start({"--exec", "granted"});
  authenticate();
  const std::string caps = expect("42/remote,[\"exec.caps\"");
  EXPECT_THAT(caps, HasSubstr(R"("session_id":"s1","supported":true,"consent":"granted","os":"linux")"));
  EXPECT_THAT(caps, HasSubstr(R"(,"test":true}])"));
  srv.send(R"(42/remote,["exec.run",{"session_id":"s1","id":"r1","command":"echo composed","shell":"sh"}])");
  EXPECT_THAT(expect("42/remote,[\"exec.result\""), HasSubstr(R"("id":"r1","stdout":"composed\n")"));
  ctx.second();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// (No --exec at all is the session above.)
TEST_F(WorkerSessionTest, CommandsOffGiveNoRunner) {
  start({"--exec", "off"});
  authenticate();
  // The test feature's announcement is the only one, so no runner took it over.
  EXPECT_EQ(expect("42/remote,[\"test.caps\""), R"(42/remote,["test.caps",{"session_id":"s1","test":true}])");
  srv.send(R"(42/remote,["exec.run",{"session_id":"s1","id":"r1","command":"echo x","shell":"sh"}])");
  EXPECT_EQ(expect("42/remote,[\"exec.result\""), "no message starting with 42/remote,[\"exec.result\"");
  ctx.second();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// The command line's mode brings the assistant's feature in beside the plugged-in one.
TEST_F(WorkerSessionTest, AnAutonomousSessionGetsTheAssistantsFeature) {
  start({"--mode", "autonomous", "--task", "look"});
  authenticate();
  // No viewer: no "worker.ready" before the announcement, only frames.
  std::string next = expect("42/remote,[\"");
  while (next.starts_with("42/remote,[\"frame\"")) next = expect("42/remote,[\"");
  EXPECT_EQ(next, R"(42/remote,["test.caps",{"session_id":"s1","test":true}])");
  ASSERT_NE(feature->waitStarted(5s), nullptr);
  EXPECT_NE(feature->waitStarted(0s)->frames(), nullptr);  // the assistant keeps the latest frame
  ctx.second();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  // Without a relay address the assistant says why it does not start; the session goes on.
  EXPECT_EQ(sink->linesWithMsg("autonomous mode: no AI relay address; the assistant does not start").size(), 1u);
}

}  // namespace
}  // namespace pontis::host
