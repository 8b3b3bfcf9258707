// The standing-PIN listener against devservice: the PIN shown trimmed and
// fetched again, nothing asked without a sign-in, a refused token signs out,
// and a PIN session is claimed after a yes (served here) or declined.
#include <gtest/gtest.h>

#include <thread>

#include "api/relay_client.hpp"
#include "core/task.hpp"
#include "host/console/standing_pin.hpp"
#include "host/fake_runtime.hpp"
#include "host/recording_ui.hpp"
#include "support/devservice.hpp"
#include "support/eventually.hpp"
#include "support/prerequisite.hpp"

namespace pontis::host {
namespace {

using pontis::testing::DevService;
using Json = core::json::Value;
using namespace std::chrono_literals;

class StandingPin : public ::testing::Test {
 protected:
  void SetUp() override {
    // Devservice runs under node, so the check comes before anything is started.
    PONTIS_REQUIRE(DevService::nodeAvailable(), "node is not installed");
    svc_ = std::make_unique<DevService>();
    ASSERT_TRUE(svc_->ok()) << "devservice did not start";
    // The account's token has an empty fallback, so a missing field gives "" rather than failing
    // here; it is kept in token_ and not stored, so the listener starts signed out until a test
    // saves it.
    token_ = svc_->json("POST", "/api/accounts", R"({"email":"person@pontis.test"})").value("token", "");
    env_.log = core::Logger(std::make_shared<core::TextHandler>(sink_, core::Level::kDebug));
    env_.ui = &ui_;
    env_.signInTokens = &tokens_;
    env_.lock = &lock_;
    env_.cfg.serverUrl = svc_->url();
    // At a 30 ms tick, fetching the PIN again on the 15th tick takes about 15 × 30 ms = 450 ms,
    // well inside the 6 s that eventually waits.
    env_.tick = 30ms;
    env_.runtime = fakeSessionRuntime;
  }
  // Counts every request devservice has logged, so a test can tell whether the listener talked to
  // the service at all.
  size_t serviceCalls() const { return svc_->json("GET", "/api/http-log")["requests"].size(); }
  template <typename Pred>
  static bool eventually(Pred pred) {
    // Polls pred every 20 ms, giving up after 6 s.
    return pontis::testing::eventually(pred, 6s, 20ms);
  }
  core::Task listen() {
    // The listener runs on a background context with the fixture's env_ until stop() is called,
    // and every test stops its task before returning.
    return core::Task(core::Context::background(), [this](const core::Context& c) { runInboundListener(c, env_); });
  }
  std::string claim(const std::string& pin) {
    // Claims a PIN through devservice's own route and returns the id of the session this creates,
    // or "" when the answer has no id.
    return svc_->json("POST", "/api/support-pin/claim", R"({"pin":")" + pin + R"("})").value("id", "");
  }

  std::unique_ptr<DevService> svc_;
  std::string token_;
  std::shared_ptr<core::MemorySink> sink_ = std::make_shared<core::MemorySink>();
  RecordingUi ui_;
  MemoryTokens tokens_;
  SessionLock lock_;
  // env_ holds raw pointers to ui_, tokens_ and lock_, so those members must outlive any listener
  // that is still running.
  InboundEnv env_;
};

TEST_F(StandingPin, ShownTrimmedFetchedAgainAndTakenDownWithoutASignIn) {
  // The first listener runs 300 ms with no saved token, and zero logged requests shows that it
  // asks nothing while signed out.
  auto quiet = listen();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(serviceCalls(), 0u) << "no sign-in, no calls";
  quiet.stop();

  // Two queued answers serve the next two PIN requests: first with white space around the digits,
  // then without. Both reach the UI trimmed to the same text.
  svc_->fault("POST", "/api/v1/relay/support-pin", R"(,"status":200,"body":{"pin":" 123456 \n"})");
  svc_->fault("POST", "/api/v1/relay/support-pin", R"(,"status":200,"body":{"pin":"123456"})");
  tokens_.save(token_);
  auto task = listen();
  ASSERT_TRUE(eventually([&] { return ui_.supportPins().size() >= 2; })) << "the PIN is fetched again on the 15th tick";
  EXPECT_EQ(ui_.supportPins()[0], "123456");
  EXPECT_EQ(ui_.supportPins()[1], "123456") << "white space alone is a change";
  // Clearing the stored token while the listener runs must push an empty PIN, taking the shown one
  // down.
  tokens_.clear();
  ASSERT_TRUE(eventually([&] { return ui_.supportPins().back().empty(); }));
  task.stop();
}

TEST_F(StandingPin, ARefusedTokenSignsOutAndTheListenerFallsQuiet) {
  tokens_.save(token_);
  // Every poll of the person's sessions is refused with 401. The listener must then drop the
  // token, report "signed out" and blank the PIN.
  svc_->fault("GET", "/api/v1/relay/sessions/mine", R"(,"status":401,"body":{"error":"unauthorized"})");
  auto task = listen();
  ASSERT_TRUE(eventually([&] { return !tokens_.load(); }));
  ASSERT_TRUE(eventually([&] {
    const auto ev = ui_.events();
    return !ev.empty() && ev.back() == "signed out";
  }));
  EXPECT_EQ(ui_.supportPins().back(), "");
  // The count is taken after the sign-out and checked again 300 ms (ten ticks) later, so any
  // further call would show.
  const size_t calls = serviceCalls();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(serviceCalls(), calls);
  task.stop();
}

TEST_F(StandingPin, APinSessionIsClaimedAfterAYesAndServedHereHoldingTheLock) {
  tokens_.save(token_);
  auto task = listen();
  ASSERT_TRUE(eventually([&] { return !ui_.supportPins().empty(); }));
  // ui_.consent keeps its default here, which this test treats as a yes, so the claim is followed
  // by the session joining.
  const std::string id = claim(ui_.supportPins().back());
  ASSERT_FALSE(id.empty());
  // One agent on the claimed session means this process joined it.
  ASSERT_TRUE(eventually([&] { return svc_->json("GET", "/api/sessions/" + id).value("agents", 0) == 1; }))
      << "the claimed session never joined";
  EXPECT_EQ(ui_.asked(), std::vector<std::string>{"consent"});
  // The listener holds lock_ while the claimed session runs, so taking it here must fail.
  EXPECT_FALSE(lock_.tryLock()) << "a support request waits while a claimed session runs";
  const Json s = svc_->json("GET", "/api/relay-sessions/" + id);
  EXPECT_EQ(s.value("consent", false), true);
  EXPECT_EQ(s["viewer_tickets"].size(), 1u);
  // Firing end stands for the person ending the session here. The service must then mark it ended,
  // log one line, show "Session ended" and record phases "2" then "0".
  ui_.end.fire();
  ASSERT_TRUE(eventually([&] { return svc_->json("GET", "/api/relay-sessions/" + id).value("state", "") == "ended"; }));
  EXPECT_EQ(sink_->linesWithMsg("user ended the inbound session locally").size(), 1u);
  EXPECT_EQ(ui_.labels().back(), "Session ended");
  EXPECT_EQ(ui_.phases(), (std::vector<std::string>{"2", "0"}));
  task.stop();
}

TEST_F(StandingPin, ADeclinedClaimIsAnsweredAndThePinFetchedAgain) {
  ui_.consent = false;
  tokens_.save(token_);
  auto task = listen();
  ASSERT_TRUE(eventually([&] { return !ui_.supportPins().empty(); }));
  // PIN requests are counted before the claim, so a larger count afterwards proves a new fetch
  // followed the decline.
  const size_t pinsBefore = svc_->json("GET", "/api/http-log?path=/api/v1/relay/support-pin")["requests"].size();
  const std::string id = claim(ui_.supportPins().back());
  ASSERT_TRUE(
      eventually([&] { return svc_->json("GET", "/api/relay-sessions/" + id).value("state", "") == "declined"; }));
  EXPECT_EQ(svc_->json("GET", "/api/relay-sessions/" + id)["consent"], Json(false));
  ASSERT_TRUE(eventually([&] { return !ui_.labels().empty(); }));
  EXPECT_EQ(ui_.labels().back(), "Declined");
  EXPECT_TRUE(eventually([&] {
    return svc_->json("GET", "/api/http-log?path=/api/v1/relay/support-pin")["requests"].size() > pinsBefore;
  }));
  task.stop();
}

TEST_F(StandingPin, ARefreshAskedByThePersonIsSkippedDuringASessionAndSignsOutOnARefusal) {
  // With an hour between ticks, no periodic fetch happens during the test, and every PIN request
  // comes from refresh.
  env_.tick = 1h;  // only the person's requests
  tokens_.save(token_);
  svc_->fault("POST", "/api/v1/relay/support-pin", R"(,"status":200,"body":{"pin":"  424242 "})");
  auto task = listen();
  // A refresh request makes the listener fetch with ?refresh=1. The answer's spaces are trimmed,
  // so the UI gets exactly one PIN, 424242.
  ui_.refresh.trySend(true);
  ASSERT_TRUE(eventually([&] { return !ui_.supportPins().empty(); }));
  EXPECT_EQ(ui_.supportPins(), std::vector<std::string>{"424242"});
  const Json asked = svc_->json("GET", "/api/http-log?path=/api/v1/relay/support-pin")["requests"];
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].value("path", ""), "/api/v1/relay/support-pin?refresh=1");

  // Holding lock_ here stands for a session in progress. The refresh is then skipped and logged
  // once, and the lock is given back before the next step.
  ASSERT_TRUE(lock_.tryLock());
  ui_.refresh.trySend(true);
  EXPECT_TRUE(eventually(
      [&] { return sink_->linesWithMsg("standing PIN refresh skipped — a session is in progress").size() == 1; }));
  lock_.unlock();

  // A 500 is logged with the service's error as detail and leaves the token stored; the 401 after
  // it drops the token.
  svc_->fault("POST", "/api/v1/relay/support-pin", R"(,"status":500,"body":{"error":"internal"})");
  ui_.refresh.trySend(true);
  ASSERT_TRUE(eventually([&] { return sink_->linesWithMsg("standing PIN refresh failed").size() == 1; }));
  EXPECT_NE(sink_->linesWithMsg("standing PIN refresh failed")[0].find("detail=internal"), std::string::npos);
  EXPECT_TRUE(tokens_.load()) << "only a refusal signs out";

  svc_->fault("POST", "/api/v1/relay/support-pin", R"(,"status":401,"body":{"error":"unauthorized"})");
  ui_.refresh.trySend(true);
  ASSERT_TRUE(eventually([&] { return !tokens_.load(); }));
  task.stop();
}

TEST_F(StandingPin, AClaimTheServiceWillNotGrantShowsThatItCouldNotStart) {
  // handleInboundClaim is called directly for a session id the service does not know, using a real
  // client with a 10 s timeout.
  const api::RelayClient client(svc_->url(), token_, net::HttpClient({.timeout = 10s}));
  handleInboundClaim(core::Context(), env_, client, "no-such-session", false);
  // The only label is the failure, the log carries the service's error code, and no phase is
  // recorded.
  EXPECT_EQ(ui_.labels(), std::vector<std::string>{"Couldn't start the session"});
  const auto failed = sink_->linesWithMsg("inbound consent failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("detail=unknown_session"), std::string::npos) << failed[0];
  EXPECT_TRUE(ui_.phases().empty()) << "nothing went live";
}

}  // namespace
}  // namespace pontis::host
