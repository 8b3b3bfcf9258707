// Connect handling and presence against the service API in memory: which
// requests are ignored, accepted without a question, asked, refused or
// reported failed — and what the service is told in each case.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "core/files.hpp"
#include "core/task.hpp"
#include "device/unattended_password.hpp"
#include "host/connect/connect_handler.hpp"
#include "host/connect/connect_request.hpp"
#include "host/connect/presence.hpp"
#include "host/recording_ui.hpp"
#include "support/api/fake_service.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace pontis::host {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::serviceError;

// Nothing listens here: joining the queue fails at once.
const std::string kNoQueue = "http://127.0.0.1:1";

// Answers the connect and ownership questions as told, and records them.
class ConnectUi : public RecordingUi, public ConnectConsenter {
 public:
  bool connectAnswer = false;
  bool claimAnswer = false;
  std::vector<std::string> questions;

  bool askConnectConsent(const std::string& requester) override {
    questions.push_back("connect " + requester);
    return connectAnswer;
  }
  bool askOwnershipClaim(const std::string& requester) override {
    questions.push_back("claim " + requester);
    return claimAnswer;
  }
};

std::string delivery(const std::string& request) {
  return R"({"event":"remote-desktop","message":)" + request + R"(,"from":"svc","msgId":"1"})";
}

std::string joinedLines(const core::MemorySink& sink) {
  std::string out;
  for (const auto& l : sink.lines()) out += l + "\n";
  return out;
}

// The machine state directory is looked up once per process: one for all of these tests.
const testing::TempDir& machineStateDir() {
  static const testing::TempDir dir;
  return dir;
}

class ConnectDecisions : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PONTIS_REMOTE_STATE_DIR", machineStateDir().path().c_str(), 1);
    env_.log = core::Logger(std::make_shared<core::TextHandler>(sink_, core::Level::kDebug));
    env_.ui = &ui_;
    env_.record = {.machineUuid = "hw-1", .realm = "apps:pontis:dev", .mqServer = kNoQueue};
    env_.deviceToken = "device-key";
    env_.api = fake_;
    env_.sessionStatePath = dir_.file("session-state.json");
    env_.endRequestPath = dir_.file("session-end-request");
  }
  std::string log() const { return joinedLines(*sink_); }

  testing::TempDir dir_;
  std::shared_ptr<core::MemorySink> sink_ = std::make_shared<core::MemorySink>();
  std::shared_ptr<FakeService> fake_ = std::make_shared<FakeService>();
  ConnectUi ui_;
  ConnectEnv env_;
};

TEST_F(ConnectDecisions, EachRequestIsIgnoredAcceptedAskedOrRefused) {
  struct Case {
    const char* name;
    std::string raw;  // the delivery
    bool registered = false;
    bool requireSigned = false;
    bool connectAnswer = false;
    bool claimAnswer = false;
    std::vector<std::string> questions;
    std::vector<std::string> calls;
    std::string logged;
  } cases[] = {
      {"not a delivery",
       "not json",
       false,
       false,
       false,
       false,
       {},
       {},
       "msg=\"remote-desktop connect-request: unmarshal envelope\""},
      {"not a connect request",
       delivery(R"({"type":"ping","session_id":"S1","target_id":"hw-1"})"),
       false,
       false,
       false,
       false,
       {},
       {},
       "msg=\"remote-desktop connect-request ignored\" type=ping target_match=true"},
      {"another computer's request",
       delivery(R"({"type":"connect","session_id":"S1","target_id":"hw-2"})"),
       false,
       false,
       true,
       false,
       {},
       {},
       "target_match=false"},
      {"a session id that is no file name",
       delivery(R"({"type":"connect","session_id":"../S1","target_id":"hw-1"})"),
       false,
       false,
       true,
       false,
       {},
       {},
       "remote-desktop connect-request: invalid session id"},
      {"the person says no",
       delivery(R"({"type":"connect","session_id":"S1","target_id":"hw-1","from":"Dana"})"),
       false,
       false,
       false,
       false,
       {"connect Dana (unverified name)"},
       {"reject hw-1 S1"},
       ""},
      {"the person says yes; the queue is unreachable",
       delivery(R"({"type":"connect","session_id":"S1","target_id":"hw-1","operator":"Op"})"),
       false,
       false,
       true,
       false,
       {"connect Op"},
       {"accept hw-1 S1 no-claim", "reject hw-1 S1"},
       "remote-desktop mq connect failed"},
      {"the owner of a registered computer is not asked",
       delivery(R"({"type":"connect","session_id":"S1","target_id":"hw-1","owner":true})"),
       true,
       false,
       false,
       false,
       {},
       {"accept hw-1 S1 no-claim", "reject hw-1 S1"},
       ""},
      {"an unsigned owner is asked where signed connects are required",
       delivery(R"({"type":"connect","session_id":"S1","target_id":"hw-1","owner":true})"),
       true,
       true,
       false,
       false,
       {"connect A remote operator"},
       {"reject hw-1 S1"},
       "not operator-signed — prompting instead of auto-accepting"},
      {"an owner claim on an unregistered computer is asked",
       delivery(R"({"type":"connect","session_id":"S1","target_id":"hw-1","owner":true})"),
       false,
       false,
       false,
       false,
       {"connect A remote operator"},
       {"reject hw-1 S1"},
       ""},
      {"a support connect is asked even from the owner",
       delivery(R"({"type":"connect","session_id":"S1","target_id":"hw-1","owner":true,"support":true})"),
       true,
       false,
       false,
       false,
       {"connect A remote operator"},
       {"reject hw-1 S1"},
       ""},
      {"an ownership claim granted goes with the accept",
       delivery(R"({"type":"connect","session_id":"S1","target_id":"hw-1","claim":true,"operator":"Op"})"),
       false,
       false,
       true,
       true,
       {"connect Op", "claim Op"},
       {"accept hw-1 S1 claim", "reject hw-1 S1"},
       "msg=\"remote-desktop ownership request answered\" session=S1 requester=Op granted=true"},
      {"an ownership claim refused",
       delivery(R"({"type":"connect","session_id":"S1","target_id":"hw-1","claim":true,"operator":"Op"})"),
       false,
       false,
       true,
       false,
       {"connect Op", "claim Op"},
       {"accept hw-1 S1 no-claim", "reject hw-1 S1"},
       "granted=false"},
      {"no claim question on a registered computer",
       delivery(R"({"type":"connect","session_id":"S1","target_id":"hw-1","claim":true,"operator":"Op"})"),
       true,
       false,
       true,
       true,
       {"connect Op"},
       {"accept hw-1 S1 no-claim", "reject hw-1 S1"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = std::make_shared<core::MemorySink>();
    env_.log = core::Logger(std::make_shared<core::TextHandler>(sink_, core::Level::kDebug));
    fake_ = std::make_shared<FakeService>();
    env_.api = fake_;
    env_.record.registered = c.registered;
    env_.cfg.security.requireSignedConnect = c.requireSigned;
    ui_.connectAnswer = c.connectAnswer;
    ui_.claimAnswer = c.claimAnswer;
    ui_.questions.clear();

    handleConnectRequest(core::Context(), env_, c.raw);

    EXPECT_EQ(ui_.questions, c.questions);
    EXPECT_EQ(fake_->callTexts(), c.calls);
    for (const auto& call : fake_->calls()) {
      EXPECT_EQ(call.token, "device-key") << call.text();
      EXPECT_EQ(call.timeout, 20s) << call.text();
    }
    if (!c.logged.empty()) {
      EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    }
    // Nothing went live: the tray is never told of a session that did not start.
    EXPECT_FALSE(core::readFile(env_.sessionStatePath).has_value());
  }
}

TEST_F(ConnectDecisions, AFailedAcceptIsLoggedAndNotAnsweredWithAReject) {
  fake_->answer([](FakeService::Answers& a) {
    a.accept = [](const testing::FakeCall&) -> core::Result<api::AcceptAnswer> {
      return std::unexpected(serviceError(409, "already_answered"));
    };
  });
  env_.record.registered = true;
  handleConnectRequest(core::Context(), env_,
                       delivery(R"({"type":"connect","session_id":"S1","target_id":"hw-1","owner":true})"));
  EXPECT_EQ(fake_->callTexts(), std::vector<std::string>{"accept hw-1 S1 no-claim"});
  EXPECT_NE(log().find("msg=\"remote-desktop accept failed\" err=\"409: already_answered\""), std::string::npos)
      << log();
}

TEST_F(ConnectDecisions, TheUnattendedPasswordAcceptsOnlyWhenItMatches) {
  auto hash = device::hashUnattendedPassword("correct horse");
  ASSERT_TRUE(hash) << hash.error().message();
  const auto written = core::writeSecretFile(device::passwordHashPath(), *hash);
  struct Remove {
    ~Remove() { ::unlink(device::passwordHashPath().c_str()); }
  } removeAfter;
  ASSERT_TRUE(written) << written.error().message();
  struct Case {
    const char* password;
    std::vector<std::string> questions;
    std::vector<std::string> calls;
  } cases[] = {
      {"correct horse", {}, {"accept hw-1 S1 no-claim", "reject hw-1 S1"}},
      {"wrong horse", {"connect A remote operator"}, {"reject hw-1 S1"}},
      {"", {"connect A remote operator"}, {"reject hw-1 S1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    fake_ = std::make_shared<FakeService>();
    env_.api = fake_;
    ui_.questions.clear();
    handleConnectRequest(
        core::Context(), env_,
        delivery(std::string(R"({"type":"connect","session_id":"S1","target_id":"hw-1","password":")") + c.password +
                 R"("})"));
    EXPECT_EQ(ui_.questions, c.questions);
    EXPECT_EQ(fake_->callTexts(), c.calls);
  }
}

class PresenceDecisions : public ConnectDecisions {
 protected:
  PresenceParams params() {
    PresenceParams p = connectPresence(env_);
    p.timings = {.connectRetry = 10ms,
                 .authWait = 50ms,
                 .dropRetry = 10ms,
                 .authFailRetry = 10ms,
                 .heartbeat = 10ms,
                 .heartbeatTimeout = 3s};
    return p;
  }
};

TEST_F(PresenceDecisions, TheHeartbeatCarriesTheDeviceKeyAndItsFailuresAreLoggedNotFatal) {
  std::atomic<int> failures{2};
  fake_->answer([&](FakeService::Answers& a) {
    a.seen = [&](const testing::FakeCall&) -> core::Status {
      if (failures.fetch_sub(1) > 0) return core::fail("device seen: status 503");
      return core::ok();
    };
  });
  const PresenceParams p = params();
  core::Task run(core::Context(), [&p](const core::Context& c) { runPresence(c, p); });
  ASSERT_TRUE(testing::eventually([&] { return fake_->count("seen") >= 4; }, 10s));
  run.stop();
  for (const auto& call : fake_->calls()) {
    EXPECT_EQ(call.text(), "seen hw-1");
    EXPECT_EQ(call.token, "device-key");
    EXPECT_EQ(call.timeout, 3s);
  }
  EXPECT_EQ(sink_->linesWithMsg("presence heartbeat failed").size(), 2u) << log();
}

TEST_F(PresenceDecisions, ADeviceWithoutTokenRealmOrQueueStaysSilent) {
  struct Case {
    const char* name;
    std::string token, realm, mq;
  } cases[] = {
      {"no token", "", "apps:pontis:dev", kNoQueue},
      {"no realm", "device-key", "", kNoQueue},
      {"no queue", "device-key", "apps:pontis:dev", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.deviceToken = c.token;
    env_.record.realm = c.realm;
    env_.record.mqServer = c.mq;
    runPresence(core::Context(), params());  // returns at once
    EXPECT_EQ(fake_->calls().size(), 0u);
  }
}

}  // namespace
}  // namespace pontis::host
