// The request step against devservice: every label and error of a support
// request, the waiting step's outcomes, a session served in this process, and
// registering and unregistering this computer.
#include <gtest/gtest.h>

#include <thread>

#include "host/console/account_requests.hpp"
#include "host/console/support_request.hpp"
#include "host/fake_runtime.hpp"
#include "host/recording_ui.hpp"
#include "support/devservice.hpp"
#include "support/eventually.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"

namespace pontis::host {
namespace {

using pontis::testing::DevService;
using Json = core::json::Value;
using namespace std::chrono_literals;

// Label shown when the supporter cannot be found.
const std::string kUnreachable = "Support person is not reachable — check the email or mobile number.";

class RequestStep : public ::testing::Test {
 protected:
  void SetUp() override {
    PONTIS_REQUIRE(DevService::nodeAvailable(), "node is not installed");
    svc_ = std::make_unique<DevService>();
    ASSERT_TRUE(svc_->ok()) << "devservice did not start";
    person_ = svc_->json("POST", "/api/accounts", R"({"email":"person@pontis.test"})").value("token", "");
    // The helper account is marked online. The cancel case below uses an address no account was
    // made for.
    svc_->json("POST", "/api/accounts", R"({"email":"helper@pontis.test","online":true})");
    env_.log = core::Logger(std::make_shared<core::TextHandler>(sink_, core::Level::kDebug));
    env_.ui = &ui_;
    env_.lock = &lock_;
    env_.signInTokens = &signIn_;
    env_.deviceTokens = &deviceTokens_;
    env_.cfg.serverUrl = svc_->url();
    // Polls every 100 ms.
    env_.pollEvery = 100ms;
    // The device file lives in a temporary directory, so registration writes nothing outside the
    // test.
    env_.devicePath = dir_.file("device.yaml");
    // The registration test shows this id as the machine id given to presence and kept on the
    // record.
    env_.hardwareId = "hw-test-1";
    env_.runtime = fakeSessionRuntime;
  }

  Json sessions() const { return svc_->json("GET", "/api/relay-sessions")["sessions"]; }
  Json lastSession() const {
    const Json all = sessions();
    // With no sessions this is an empty object, so value("state", "") gives "".
    return all.empty() ? Json::object() : all.back();
  }
  // Runs the step on a thread of its own; the test moves the session along.
  std::thread stepInBackground(const PersonRequest& req, bool* over) {
    // req is copied into the thread and over is written through the pointer, so the caller must
    // join before its bool goes out of scope.
    return std::thread([this, req, over] { *over = requestStep(ctx_, env_, req); });
  }
  template <typename Pred>
  static bool eventually(Pred pred) {
    // Polls every 50 ms for up to 10 s.
    return pontis::testing::eventually(pred, 10s, 50ms);
  }

  std::unique_ptr<DevService> svc_;
  std::string person_;
  std::shared_ptr<core::MemorySink> sink_ = std::make_shared<core::MemorySink>();
  RecordingUi ui_;
  SessionLock lock_;
  MemoryTokens signIn_;
  MemoryTokens deviceTokens_;
  RequestEnv env_;
  core::Context ctx_;
  testing::TempDir dir_;
};

// Every case gets its own UI and token store. Each failed request shows exactly one label and
// records only phase "1".
TEST_F(RequestStep, FailedRequestsShowTheirLabelAndOnlyARefusedTokenIsDropped) {
  struct Case {
    const char* name;
    bool signedIn;
    std::string operatorEmail;
    std::string fault;  // on the request's path; empty: none
    std::string label;
    bool tokenKept;
  } cases[] = {
      {"signed in, 500", true, "helper@pontis.test", R"(,"status":500,"body":{"error":"internal"})",
       "Couldn't send the request", true},
      {"signed in, 401", true, "helper@pontis.test", R"(,"status":401,"body":{"error":"unauthorized"})",
       "Couldn't send the request", false},
      {"signed in, unknown operator", true, "nobody", "", kUnreachable, true},
      {"signed in, HTML 502", true, "helper@pontis.test",
       R"(,"status":502,"body":"<html>bad gateway</html>","content_type":"text/html")", "Couldn't send the request",
       true},
      {"anonymous, rate limited", false, "helper@pontis.test", R"(,"status":429,"body":{"error":"rate_limited"})",
       "Please wait a moment and try again.", true},
      {"anonymous, unknown operator", false, "nobody", "", kUnreachable, true},
      {"anonymous, 500", false, "helper@pontis.test", R"(,"status":500,"body":{"error":"internal"})",
       "Couldn't send the request", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingUi ui;
    env_.ui = &ui;
    MemoryTokens tokens(c.signedIn ? person_ : "");
    env_.signInTokens = &tokens;
    if (!c.fault.empty()) {
      // Signed-in and anonymous requests go to different routes, so the fault is placed on the one
      // the case will use.
      svc_->fault("POST", c.signedIn ? "/api/v1/relay/sessions" : "/api/v1/relay/anon-sessions", c.fault);
    }
    EXPECT_FALSE(requestStep(ctx_, env_, {.operatorEmail = c.operatorEmail, .autoStart = true}));
    EXPECT_EQ(ui.labels(), std::vector<std::string>{c.label});
    EXPECT_EQ(ui.phases(), std::vector<std::string>{"1"});
    if (c.signedIn) {
      EXPECT_EQ(tokens.load().has_value(), c.tokenKept);
    }
  }
  RecordingUi ui;
  env_.ui = &ui;
  // An empty request only prompts for a supporter.
  EXPECT_FALSE(requestStep(ctx_, env_, {}));
  EXPECT_EQ(ui.labels(), std::vector<std::string>{"Enter the supporter's email or mobile number."});
}

TEST_F(RequestStep, AStalledServiceIsGivenUpOnAndTheTokenKept) {
  // With a 1 s call timeout, a stalled request route must fail well inside 10 s. The failure keeps
  // the token and frees the lock.
  env_.callTimeout = 1s;
  signIn_.save(person_);
  svc_->fault("POST", "/api/v1/relay/sessions", R"(,"stall":true)");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(requestStep(ctx_, env_, {.operatorEmail = "helper@pontis.test", .autoStart = true}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(ui_.labels(), std::vector<std::string>{"Couldn't send the request"});
  EXPECT_TRUE(signIn_.load()) << "a stalled service says nothing about the sign-in";
  EXPECT_TRUE(lock_.tryLock()) << "the session lock was let go";
}

// Five waits run one after another with the same stored token.
TEST_F(RequestStep, WaitingEndsOnAFailedPollAWaitingForConsentStateADeclineOrACancel) {
  signIn_.save(person_);
  {
    SCOPED_TRACE("the poll fails");
    // A failing poll ends the wait. The PIN is shown once and then blanked with "".
    svc_->fault("GET", "/api/v1/relay/sessions/mine", R"(,"status":500,"body":{"error":"internal"})");
    EXPECT_FALSE(requestStep(ctx_, env_, {.operatorEmail = "helper@pontis.test", .autoStart = true}));
    EXPECT_EQ(ui_.labels(), (std::vector<std::string>{"Connecting…", "Session ended"}));
    const auto pins = ui_.pins();
    ASSERT_EQ(pins.size(), 2u);
    EXPECT_EQ(pins[0].rfind("Give your supporter this PIN: ", 0), 0u);
    EXPECT_EQ(pins[1], "") << "the PIN is taken down when the wait ends";
  }
  {
    SCOPED_TRACE("waiting for consent is not for a support request");
    RecordingUi ui;
    env_.ui = &ui;
    bool over = true;
    auto t = stepInBackground({.operatorEmail = "helper@pontis.test", .autoStart = true}, &over);
    // Once the session is opening and a label is up, the test moves it to pending_consent. The
    // step shows the approval label and then ends.
    ASSERT_TRUE(eventually([&] { return lastSession().value("state", "") == "opening" && !ui.labels().empty(); }));
    svc_->json("POST", "/api/relay-sessions/" + lastSession().value("id", "") + "/state",
               R"({"state":"pending_consent"})");
    t.join();
    EXPECT_FALSE(over);
    const auto labels = ui.labels();
    ASSERT_GE(labels.size(), 3u);
    EXPECT_EQ(labels.front(), "Waiting for your supporter to accept…");
    EXPECT_EQ(labels[labels.size() - 2], "Approve remote support?");
    EXPECT_EQ(labels.back(), "Session ended");
  }
  {
    SCOPED_TRACE("an answer without a PIN, then a state nobody knows");
    RecordingUi ui;
    env_.ui = &ui;
    // The request is answered with no PIN, and an unknown state is set on the latest stored
    // session. The step then shows no PIN and ends after "Connecting…".
    svc_->fault("POST", "/api/v1/relay/sessions", R"(,"status":200,"body":{"id":"odd-1","invited":false})");
    svc_->json("POST", "/api/relay-sessions/" + lastSession().value("id", "") + "/state", R"({"state":"paused"})");
    EXPECT_FALSE(requestStep(ctx_, env_, {.operatorEmail = "helper@pontis.test", .autoStart = true}));
    EXPECT_TRUE(ui.pins().empty()) << "no PIN, nothing to show or take down";
    EXPECT_EQ(ui.labels(), (std::vector<std::string>{"Connecting…", "Session ended"}));
  }
  {
    SCOPED_TRACE("active, not auto-started, declined");
    RecordingUi ui;
    ui.consent = false;
    env_.ui = &ui;
    bool over = true;
    // The session is not auto-started and the person declines, so consent is asked exactly once.
    // The step shows Declined, and the service marks the session ended.
    auto t = stepInBackground({.operatorEmail = "helper@pontis.test", .autoStart = false}, &over);
    ASSERT_TRUE(eventually([&] { return !ui.labels().empty(); }));
    const std::string id = lastSession().value("id", "");
    svc_->json("POST", "/api/relay-sessions/" + id + "/state", R"({"state":"active"})");
    t.join();
    EXPECT_EQ(ui.asked(), std::vector<std::string>{"consent"});
    EXPECT_EQ(ui.labels().back(), "Declined");
    EXPECT_EQ(svc_->json("GET", "/api/relay-sessions/" + id).value("state", ""), "ended");
  }
  {
    SCOPED_TRACE("the person cancels while the supporter has not answered");
    RecordingUi ui;
    env_.ui = &ui;
    bool over = true;
    // No account exists for this supporter, so the first label is the invite. Cancelling after two
    // labels leaves the service session cancelled.
    auto t = stepInBackground({.operatorEmail = "offline@pontis.test"}, &over);
    ASSERT_TRUE(eventually([&] { return ui.labels().size() >= 2; }));
    ui.cancel.fire();
    t.join();
    EXPECT_FALSE(over);
    EXPECT_EQ(ui.labels().front(), "Invite sent — waiting for them to sign up and accept…");
    EXPECT_EQ(ui.labels().back(), "Request cancelled");
    EXPECT_EQ(lastSession().value("state", ""), "cancelled");
  }
}

// No token is stored here, so the request goes the anonymous way. Activating it makes this process
// join with one viewer ticket.
TEST_F(RequestStep, AnAcceptedAnonymousRequestRunsItsSessionHereAndEndsIt) {
  bool over = true;
  auto t = stepInBackground({.operatorEmail = "helper@pontis.test", .autoStart = true}, &over);
  ASSERT_TRUE(eventually([&] { return !ui_.labels().empty(); }));
  const std::string id = lastSession().value("id", "");
  svc_->json("POST", "/api/relay-sessions/" + id + "/state", R"({"state":"active"})");
  ASSERT_TRUE(eventually([&] { return svc_->json("GET", "/api/sessions/" + id).value("agents", 0) == 1; }))
      << "the session never joined";
  EXPECT_EQ(svc_->json("GET", "/api/relay-sessions/" + id)["viewer_tickets"].size(), 1u);
  ui_.end.fire();  // the person ends it
  t.join();
  EXPECT_FALSE(over);
  // Phases go "1" then "2", showing the session went live before the person ended it.
  EXPECT_EQ(ui_.phases(), (std::vector<std::string>{"1", "2"}));
  const auto labels = ui_.labels();
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Live — remote support in progress"), labels.end());
  EXPECT_EQ(labels.back(), "Session ended");
  EXPECT_EQ(sink_->linesWithMsg("user ended the session locally").size(), 1u);
  EXPECT_EQ(svc_->json("GET", "/api/relay-sessions/" + id).value("state", ""), "ended");
}

TEST_F(RequestStep, TheRunIsOverWhenTheContextEndsWhileWaiting) {
  // Cancelling the context while the step waits makes it return true: the whole run is over.
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  bool over = false;
  std::thread t([&] { over = requestStep(ctx, env_, {.operatorEmail = "helper@pontis.test", .autoStart = true}); });
  ASSERT_TRUE(eventually([&] { return !ui_.labels().empty(); }));
  cancel();
  t.join();
  EXPECT_TRUE(over);
}

TEST_F(RequestStep, RegisteringAndUnregisteringReplacePresenceOneAtATime) {
  std::vector<std::string> presence;
  // The presence callbacks record their order, so a replacement shows as a stop followed by a
  // start.
  env_.stopPresence = [&] { presence.push_back("stop"); };
  env_.startPresence = [&](const device::DeviceFile& rec, const std::string& token) {
    presence.push_back("start " + rec.machineUuid + (token.empty() ? "" : " with token"));
  };
  // Registering without a token only asks the person to sign in.
  EXPECT_FALSE(requestStep(ctx_, env_, {.registerDevice = true}));
  EXPECT_EQ(ui_.labels(), std::vector<std::string>{"Sign in first"});

  signIn_.save(person_);
  // A successful registration stops presence, then starts it with the record and token. It marks
  // the record registered, saves the device file and stores a device token.
  EXPECT_FALSE(requestStep(ctx_, env_, {.registerDevice = true}));
  EXPECT_EQ(presence, (std::vector<std::string>{"stop", "start hw-test-1 with token"}));
  EXPECT_TRUE(env_.record.registered);
  EXPECT_EQ(env_.record.ownerEmail, "person@pontis.test");
  EXPECT_FALSE(env_.record.publicId.empty());
  auto saved = device::loadDevice(env_.devicePath);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ownerEmail, "person@pontis.test");
  EXPECT_TRUE(deviceTokens_.load());
  EXPECT_EQ(ui_.events().at(0), "device status Registered to person@pontis.test");
  EXPECT_EQ(ui_.labels().back(), "Registering this computer to person@pontis.test…")
      << "the person saw whose account owns the computer";

  // Another account cannot take it over.
  const std::string other = svc_->json("POST", "/api/accounts", R"({"email":"other@pontis.test"})").value("token", "");
  // A second account is refused outright, and presence is not touched.
  signIn_.save(other);
  presence.clear();
  EXPECT_FALSE(requestStep(ctx_, env_, {.registerDevice = true}));
  EXPECT_EQ(ui_.labels().back(), "This computer is registered to another account — its owner must remove it first");
  EXPECT_TRUE(presence.empty()) << "a refused registration leaves presence alone";
  signIn_.save(person_);
  svc_->fault("POST", "/api/v1/remote-desktop/devices", R"(,"status":500,"body":{"error":"internal"})");
  EXPECT_FALSE(requestStep(ctx_, env_, {.registerDevice = true}));
  // The label carries the service's error text.
  EXPECT_EQ(ui_.labels().back(), "Register failed: internal");

  // presence was cleared before the refused attempt, so unregistering shows a single stop. It
  // drops the device token and the registered flag, but keeps the machine id.
  EXPECT_FALSE(requestStep(ctx_, env_, {.unregisterDevice = true}));
  EXPECT_EQ(presence, std::vector<std::string>{"stop"}) << "a removed device stops answering";
  EXPECT_FALSE(deviceTokens_.load());
  EXPECT_FALSE(env_.record.registered);
  EXPECT_EQ(env_.record.machineUuid, "hw-test-1");
  EXPECT_EQ(ui_.events().back(), "machine id ");
  const Json devices = svc_->json("GET", "/api/devices")["devices"];
  ASSERT_EQ(devices.size(), 1u);
  // The service keeps the device, marked not registered.
  EXPECT_FALSE(devices[0].value("registered", true)) << devices.dump();
}

TEST_F(RequestStep, AccountRequests) {
  // With no token, refreshing the account reports nothing.
  EXPECT_FALSE(requestStep(ctx_, env_, {.refreshAccount = true}));
  EXPECT_TRUE(ui_.events().empty()) << "no token, no account";
  signIn_.save(person_);
  // Updating the existing account sets its plan and a 0.5 balance, which the event shows as $0.50,
  // flagged low.
  svc_->json("POST", "/api/accounts", R"({"email":"person@pontis.test","plan":"pro","gas_balance":0.5})");
  EXPECT_FALSE(requestStep(ctx_, env_, {.refreshAccount = true}));
  EXPECT_EQ(ui_.events(), std::vector<std::string>{"signed in person@pontis.test pro $0.50 low"});

  // Signing out drops the token, blanks the support PIN and says so.
  EXPECT_FALSE(requestStep(ctx_, env_, {.signOut = true}));
  EXPECT_FALSE(signIn_.load());
  EXPECT_EQ(ui_.supportPins(), std::vector<std::string>{""});
  EXPECT_EQ(ui_.labels().back(), "Signed out");

  // Prefetch: signed out at once without a token; the account once one is stored.
  RecordingUi ui;
  // prefetchAccount is joined so its event is recorded before the check. It reports "signed out"
  // with no token, and the account once one is stored.
  prefetchAccount(ctx_, ui, signIn_, api::httpServiceClients(env_.cfg.serverUrl)).join();
  EXPECT_EQ(ui.events(), std::vector<std::string>{"signed out"});
  signIn_.save(person_);
  prefetchAccount(ctx_, ui, signIn_, api::httpServiceClients(env_.cfg.serverUrl)).join();
  EXPECT_EQ(ui.events().back(), "signed in person@pontis.test pro $0.50 low");
}

}  // namespace
}  // namespace pontis::host
