// The session core: the order of ticket requests and the report, and the
// whole start against devservice's message queue (a bad agent token, a
// cancelled join, a session that joins as the agent).
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "core/task.hpp"
#include "host/connect/mq_join.hpp"
#include "host/connect/rejoining_tickets.hpp"
#include "host/connect/session_core.hpp"
#include "support/devservice.hpp"
#include "support/feature/test_feature.hpp"
#include "support/platform/fake_os_layer.hpp"
#include "support/prerequisite.hpp"

namespace pontis::host {
namespace {

using pontis::testing::DevService;

// Answers every role with "<role>-ticket-for-<session>", except failRole, which fails with "no
// <role> ticket". asked keeps the order of requests.
class ScriptedTickets : public TicketSource {
 public:
  std::string failRole;
  std::vector<std::string> asked;
  core::Result<std::string> request(const std::string& sessionId, const std::string& role) override {
    asked.push_back(role);
    if (role == failRole) return core::fail("no " + role + " ticket");
    return role + "-ticket-for-" + sessionId;
  }
};

// Each report is recorded as "<session> <ticket>" before the outcome is decided, so a refused
// report is recorded too.
class RecordingReporter : public api::ViewerReporter {
 public:
  // Mutable because reportViewerTicket is const.
  mutable std::vector<std::string> reported;
  bool fail = false;
  core::Status reportViewerTicket(const core::Context&, std::string_view sessionId,
                                  std::string_view ticket) const override {
    reported.push_back(std::string(sessionId) + " " + std::string(ticket));
    if (fail) return core::fail("report refused");
    return core::ok();
  }
};

// For S1, acquireTickets asks for the agent ticket, then the viewer ticket, then reports "S1
// viewer-ticket-for-S1", and returns "agent-ticket-for-S1".
TEST(AcquireTickets, AgentThenViewerThenTheReport) {
  ScriptedTickets tickets;
  RecordingReporter reporter;
  auto agent = acquireTickets(core::Context(), tickets, reporter, "S1");
  ASSERT_TRUE(agent) << agent.error().message();
  EXPECT_EQ(*agent, "agent-ticket-for-S1");
  EXPECT_EQ(tickets.asked, (std::vector<std::string>{"agent", "viewer"}));
  EXPECT_EQ(reporter.reported, (std::vector<std::string>{"S1 viewer-ticket-for-S1"}));

  // A failing viewer request ends the acquisition with that error, before any report.
  ScriptedTickets noViewer;
  noViewer.failRole = "viewer";
  RecordingReporter untouched;
  auto failed = acquireTickets(core::Context(), noViewer, untouched, "S1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no viewer ticket");
  EXPECT_TRUE(untouched.reported.empty()) << "no viewer ticket, no report";

  // A refused report fails the whole acquisition, even though both tickets were obtained.
  RecordingReporter refusing;
  refusing.fail = true;
  ScriptedTickets fine;
  auto unreported = acquireTickets(core::Context(), fine, refusing, "S1");
  ASSERT_FALSE(unreported);
  EXPECT_EQ(unreported.error().message(), "report refused");
}

class SessionCoreAgainstDevService : public ::testing::Test {
 protected:
  void SetUp() override {
    PONTIS_REQUIRE(DevService::nodeAvailable(), "node is not installed");
    // devservice accepts only agent-token here. The fake desktop lets the session core run without
    // a display.
    svc_ = std::make_unique<DevService>(std::vector<std::string>{"--tokens", "agent-token"});
    ASSERT_TRUE(svc_->ok()) << "devservice did not start";
    runtime_.env.desktop = std::make_shared<platform::Desktop>(std::make_shared<platform::FakeOsLayer>());
  }
  // Runs the session core for session S-core with a default config and the fixture's runtime. It
  // returns only when the session ends or fails.
  core::Status start(const core::Context& ctx, const std::string& token, const RecordingReporter& reporter) {
    return runSessionCore(ctx, core::Logger(), svc_->url(), token, config::Config{}, "S-core", reporter, std::nullopt,
                          runtime_);
  }
  std::unique_ptr<DevService> svc_;
  SessionRuntime runtime_;
};

TEST_F(SessionCoreAgainstDevService, ARejectedTokenAndAnUnreachableQueueAreReportedByStep) {
  RecordingReporter reporter;
  auto rejected = start(core::Context(), "wrong-token", reporter);
  ASSERT_FALSE(rejected);
  // A wrong token fails at authentication, and devservice's reason ends the message.
  EXPECT_EQ(rejected.error().message(), "tavira-mq rejected agent token: invalid token");

  // Port 1 refuses the connection, so the failure comes at the connect step, prefixed "mq connect:
  // ".
  auto unreachable = runSessionCore(core::Context(), core::Logger(), "http://127.0.0.1:1", "agent-token",
                                    config::Config{}, "S-core", reporter, std::nullopt, runtime_);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("mq connect: ")) << unreachable.error().message();
  // Neither failure got as far as reporting a viewer ticket.
  EXPECT_TRUE(reporter.reported.empty());
}

TEST_F(SessionCoreAgainstDevService, TheSessionJoinsAsTheAgentWithItsOwnTicket) {
  RecordingReporter reporter;
  auto [ctx, cancel] = core::withCancel(core::Context());
  core::Status result;
  // Runs in its own thread because the session blocks until cancelled. The context is copied into
  // the lambda.
  std::thread session([&, c = ctx] { result = start(c, "agent-token", reporter); });
  // Joined once the stand-in counts an agent in the session.
  bool joined = false;
  // Polls up to 200 times, 50ms apart (about 10s), for devservice to count one agent in S-core.
  for (int i = 0; i < 200 && !joined; ++i) {
    joined = svc_->json("GET", "/api/sessions/S-core").value("agents", 0) == 1;
    if (!joined) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Cancelling ends the session so that join returns. The session's result is not checked here.
  cancel();
  session.join();
  EXPECT_TRUE(joined) << "the worker session never joined as the agent";
  // Exactly one viewer ticket was reported, prefixed with the session id.
  ASSERT_EQ(reporter.reported.size(), 1u);
  EXPECT_TRUE(reporter.reported[0].starts_with("S-core ")) << reporter.reported[0];
}

// The console's own session, composed like every session: a feature plugged
// in through the runtime gets the viewer's event, its member is announced and
// its counters reach the summary.
TEST_F(SessionCoreAgainstDevService, APluggedInFeatureServesTheConsolesSession) {
  auto feature = std::make_shared<pontis::testing::TestFeature>(
      pontis::testing::TestFeature::Options{.member = "probe", .ownsAnnouncement = true});
  // Plugged in before the session starts, so the composed session includes it.
  runtime_.plugins.features.push_back(feature);
  auto sink = std::make_shared<core::MemorySink>();
  const core::Logger log(std::make_shared<core::TextHandler>(sink, core::Level::kDebug));
  RecordingReporter reporter;
  auto [ctx, cancel] = core::withCancel(core::Context());
  core::Status result;
  std::thread session([&, c = ctx] {
    result = runSessionCore(c, log, svc_->url(), "agent-token", config::Config{}, "S-feat", reporter, std::nullopt,
                            runtime_);
  });
  // Returns non-null once the feature has started, which happens only after the session has
  // authenticated.
  ASSERT_NE(feature->waitStarted(std::chrono::seconds(20)), nullptr) << "the session never authenticated";
  // devservice delivers test.ping to the agent side of S-feat.
  svc_->json("POST", "/api/sessions/S-feat/emit", R"({"to":"agent","event":"test.ping","data":{}})");
  EXPECT_TRUE(feature->waitEvents(1, std::chrono::seconds(10)));
  // Fetched while the session is still live. "probe":true in the first test.caps event shows the
  // feature's member was announced.
  const auto caps = svc_->json("GET", "/api/sessions/S-feat/events?event=test.caps&from=agent");
  cancel();
  session.join();
  EXPECT_TRUE(result) << result.error().message();
  ASSERT_TRUE(caps.is_object() && caps.contains("events") && !caps["events"].empty()) << caps.dump();
  EXPECT_NE(caps["events"][0].dump().find(R"("probe":true)"), std::string::npos) << caps.dump();
  auto summary = sink->linesWithMsg("remote session summary");
  // One summary line per session, carrying the test feature's counters.
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(summary[0].find("session=S-feat browser_actions=2 commands=1 mouse_events=0 key_events=0 "
                            "sealed_secret_inputs=3"),
            std::string::npos)
      << summary[0];
}

TEST_F(SessionCoreAgainstDevService, ACancelledJoinAnswersTheContextsError) {
  auto [ctx, cancel] = core::withCancel(core::Context());
  // Cancelled before the join, so joinQueue reports the kCancelled step with an error matching
  // core::kCanceled.
  cancel();
  auto joined = joinQueue(ctx, svc_->url(), "agent-token", core::Logger());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().step, JoinStep::kCancelled);
  EXPECT_TRUE(core::is(joined.error().error, core::kCanceled));
}

TEST_F(SessionCoreAgainstDevService, TicketsForARespawnRejoinAQueueThatRestarted) {
  auto joined = joinQueue(core::Context(), svc_->url(), "agent-token", core::Logger());
  ASSERT_TRUE(joined);
  // Starts from a queue that is already joined. The first request succeeds on that connection.
  RejoiningTickets tickets(core::Context(), std::move(*joined), svc_->url(), "agent-token", "m-1", core::Logger());
  ASSERT_TRUE(tickets.request("S-r", "agent"));

  const std::string port = std::to_string(svc_->port());
  const std::string url = svc_->url();
  svc_->stop(SIGKILL);
  // The pause gives the kill time to take effect before the next request.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto whileDown = tickets.request("S-r", "agent");
  ASSERT_FALSE(whileDown);
  // With the queue down, the attempt to rejoin fails, and its error is prefixed "rejoin the queue:
  // ".
  EXPECT_TRUE(whileDown.error().message().starts_with("rejoin the queue: ")) << whileDown.error().message();

  // The same port and token, so the URL and agent-token held by tickets work again.
  svc_ = std::make_unique<DevService>(std::vector<std::string>{"--port", port, "--tokens", "agent-token"});
  ASSERT_TRUE(svc_->ok());
  // The queue is back, so the request rejoins and gets a non-empty ticket.
  auto afterRestart = tickets.request("S-r", "agent");
  ASSERT_TRUE(afterRestart) << afterRestart.error().message();
  EXPECT_FALSE(afterRestart->empty());
}

}  // namespace
}  // namespace pontis::host
