// `pontis-remote service` when the service's API or message queue fails
// around a connect: a failed call is logged, an accepted session that cannot
// be served is rejected, presence stays up, and a later connect is served.
// A queue outage during a session respawns the worker with a fresh ticket
// once the queue is back, and gives the session up (with a reject) when it
// stays away.
#include "service_fixture.hpp"

namespace pontis {
namespace {

using testing::eventually;
using testing::ServiceProcess;
using testing::ServiceRole;
using Json = core::json::Value;
using namespace std::chrono_literals;

class ServiceFaults : public ServiceRole {
 protected:
  // Faults `action` of the connect with this session id once.
  void fault(const std::string& sessionId, const std::string& action, const std::string& how) {
    ASSERT_TRUE(svc_->fault("POST", connectPath(sessionId, action), how));
  }
  Json signedConnect(const std::string& sessionId, int waitS) {
    return connect(R"({"owner":true,"signed":true,"alg":"Ed25519","session_id":")" + sessionId + R"(","wait_s":)" +
                   std::to_string(waitS) + "}");
  }
  int agents(const std::string& sessionId) const {
    return svc_->json("GET", "/api/sessions/" + sessionId).value("agents", 0);
  }
  // The pid of the newest "remote-desktop worker launched/respawned" line.
  std::string lastWorkerPid() const {
    const std::string text = log();
    std::string pid;
    for (size_t at = text.find("remote-desktop worker "); at != std::string::npos;
         at = text.find("remote-desktop worker ", at + 1)) {
      const size_t line = text.find('\n', at);
      const size_t key = text.find("pid=", at);
      if (key == std::string::npos || key > line) continue;
      pid = text.substr(key + 4, text.find_first_not_of("0123456789", key + 4) - key - 4);
    }
    return pid;
  }
};

TEST_F(ServiceFaults, AFailedApiCallDuringAConnectIsLoggedAndALaterConnectIsServed) {
  ServiceProcess service(dir_.path());
  ASSERT_TRUE(eventually([&] { return device().value("presence", false); }, 20s)) << log();

  struct Case {
    std::string session, action, how, logged;
    bool rejected;  // accepted first, so the service must tell it gave up
  };
  const std::vector<Case> cases = {
      {"accept-500", "accept", R"(,"status":500)", "remote-desktop accept failed", false},
      {"ticket-500", "viewer-ticket", R"(,"status":500)", "remote-desktop ticket acquire failed", true},
      {"accept-stalled", "accept", R"(,"stall":true)", "Client.Timeout exceeded", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    fault(c.session, c.action, c.how);
    const Json answer = signedConnect(c.session, 5);
    EXPECT_NE(answer.value("outcome", ""), "accepted") << answer.dump();
    // A stalled call ends at the client's 20 s time-out.
    EXPECT_TRUE(eventually([&] { return logHas(c.logged); }, 30s)) << log();
    const size_t rejects = requestsTo(connectPath(c.session, "reject")).size();
    EXPECT_TRUE(
        eventually([&] { return requestsTo(connectPath(c.session, "reject")).size() == (c.rejected ? 1u : 0u); }, 5s))
        << rejects;
    EXPECT_EQ(sessionState(), R"({"active":false,"label":"","session_id":""})");
  }
  EXPECT_TRUE(device().value("presence", false)) << "presence stays up through failed calls";

  const Json ok = signedConnect("after-faults", 20);
  ASSERT_EQ(ok.value("outcome", ""), "accepted") << ok.dump() << "\n" << log();
  EXPECT_TRUE(eventually([&] { return agents("after-faults") == 1; }, 20s)) << log();
  EXPECT_EQ(service.stop(), 0);
}

TEST_F(ServiceFaults, ProvisioningRetriesWhileTheApiAnswers500) {
  ASSERT_TRUE(svc_->fault("POST", "/api/v1/remote-desktop/devices/provision", R"(,"status":500,"times":2)"));
  ServiceProcess service(dir_.path());
  EXPECT_TRUE(eventually([&] { return device().value("presence", false); }, 30s)) << log();
  EXPECT_EQ(requestsTo("/api/v1/remote-desktop/devices/provision").size(), 3u);
  EXPECT_EQ(service.stop(), 0);
}

TEST_F(ServiceFaults, AQueueOutageDuringASessionRespawnsTheWorkerWithAFreshTicket) {
  ServiceProcess service(dir_.path());
  ASSERT_TRUE(eventually([&] { return device().value("presence", false); }, 20s)) << log();
  const Json ok = signedConnect("outage-short", 20);
  ASSERT_EQ(ok.value("outcome", ""), "accepted") << ok.dump() << "\n" << log();
  ASSERT_TRUE(eventually([&] { return agents("outage-short") == 1; }, 20s)) << log();
  const std::string firstPid = lastWorkerPid();
  ASSERT_FALSE(firstPid.empty()) << log();

  ASSERT_FALSE(svc_->http("POST", "/api/mq/outage", R"({"ms":3000})").empty());
  EXPECT_TRUE(eventually([&] { return logHas("remote-desktop worker respawned"); }, 30s)) << log();
  EXPECT_TRUE(eventually([&] { return agents("outage-short") == 1; }, 20s)) << "no worker rejoined\n" << log();
  EXPECT_NE(lastWorkerPid(), firstPid);
  EXPECT_NE(sessionState().find(R"("active":true)"), std::string::npos) << sessionState();
  EXPECT_TRUE(requestsTo(connectPath("outage-short", "reject")).empty());
  // Presence came back as well: a second connect is delivered.
  EXPECT_TRUE(eventually([&] { return device().value("presence", false); }, 20s)) << log();

  ASSERT_TRUE(core::writeFile(dir_.file("session-end-request"), "outage-short\n", 0600));
  EXPECT_TRUE(eventually([&] { return sessionState().find(R"("active":false)") != std::string::npos; }, 10s));
  EXPECT_EQ(service.stop(), 0);
}

TEST_F(ServiceFaults, AQueueThatStaysAwayEndsTheSessionWithAReject) {
  ServiceProcess service(dir_.path());
  ASSERT_TRUE(eventually([&] { return device().value("presence", false); }, 20s)) << log();
  const Json ok = signedConnect("outage-long", 20);
  ASSERT_EQ(ok.value("outcome", ""), "accepted") << ok.dump() << "\n" << log();
  ASSERT_TRUE(eventually([&] { return agents("outage-long") == 1; }, 20s)) << log();

  ASSERT_FALSE(svc_->http("POST", "/api/mq/outage", R"({"ms":90000})").empty());
  // Fast failures back off 2, 4, 8 and 16 s; the fifth gives up.
  EXPECT_TRUE(eventually([&] { return logHas("remote worker respawn: giving up after repeated fast failures"); }, 60s))
      << log();
  EXPECT_TRUE(eventually([&] { return requestsTo(connectPath("outage-long", "reject")).size() == 1; }, 10s)) << log();
  EXPECT_TRUE(eventually([&] { return sessionState() == R"({"active":false,"label":"","session_id":""})"; }, 10s))
      << sessionState();
  EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace pontis
