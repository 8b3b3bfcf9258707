// Bad deliveries reach the connect handling of the service: each is logged
// and ignored or refused, and only a trusted request is ever accepted.
#include <gtest/gtest.h>

#include "host/connect_handler.hpp"
#include "host/connect_request.hpp"
#include "mq/protocol_records.hpp"
#include "support/devservice.hpp"
#include "support/prerequisite.hpp"

namespace pontis::host {
namespace {

using pontis::testing::DevService;
using Json = core::json::Value;

class ConnectHandling : public ::testing::Test {
 protected:
  void SetUp() override {
    PONTIS_REQUIRE(DevService::nodeAvailable(), "node is not installed");
    svc_ = std::make_unique<DevService>();
    ASSERT_TRUE(svc_->ok()) << "devservice did not start";
    env_.log = core::Logger(std::make_shared<core::TextHandler>(sink_, core::Level::kDebug));
    env_.ui = &ui_;
    env_.record = {.machineUuid = "hw-1", .realm = "apps:pontis:dev", .mqServer = svc_->url()};
    env_.deviceToken = "device-key";
    env_.service = true;
    env_.apiBase = svc_->url();
    env_.sessionStatePath = dir_ + "/session-state.json";
    env_.endRequestPath = dir_ + "/session-end-request";
  }

  // A delivery as presence hands it over.
  static std::string delivery(const std::string& message) {
    return R"({"event":"remote-desktop","message":)" + message + R"(,"from":"svc","msgId":"1"})";
  }
  static std::string request(const std::string& extra) {
    return R"({"type":"connect","session_id":"S1","target_id":"hw-1")" + extra + "}";
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    const Json log = svc_->json("GET", "/api/http-log");
    for (const auto& r : log["requests"]) out.push_back(r.value("path", ""));
    return out;
  }

  std::unique_ptr<DevService> svc_;
  std::shared_ptr<core::MemorySink> sink_ = std::make_shared<core::MemorySink>();
  ServiceConsentUi ui_{core::Logger()};
  ConnectEnv env_;
  std::string dir_ = ::testing::TempDir();
};

TEST_F(ConnectHandling, BadDeliveriesAreLoggedAndNothingIsAccepted) {
  const std::string reject = "/api/v1/remote-desktop/devices/hw-1/connect/S1/reject";
  struct Case {
    const char* name;
    std::string raw;
    const char* logged;
    std::vector<std::string> calls;  // what the service is told
  } cases[] = {
      {"not JSON", "{not json", "remote-desktop connect-request: unmarshal envelope", {}},
      {"payload of the wrong kind", delivery(R"({"type":5})"), "remote-desktop connect-request: unmarshal payload",
       {}},
      {"another device", delivery(R"({"type":"connect","session_id":"S1","target_id":"hw-2"})"),
       "remote-desktop connect-request ignored", {}},
      {"another type", delivery(R"({"type":"disconnect","session_id":"S1","target_id":"hw-1"})"),
       "remote-desktop connect-request ignored", {}},
      {"a session id that is a path", delivery(R"({"type":"connect","session_id":"../../x","target_id":"hw-1"})"),
       "remote-desktop connect-request: invalid session id", {}},
      {"a giant payload", delivery(request(R"(,"from":")" + std::string(4 << 20, 'a') + "\"")),
       "remote-desktop connect-request accepted for handling", {reject}},
      {"a forged owner signature",
       delivery(request(R"(,"owner":true,"alg":"ed25519","key_id":"dev-ed25519","nonce":"n1","issued_at":1765880000000,"sig":"AAAA")")),
       "remote-desktop owner connect is not operator-signed — prompting instead of auto-accepting", {reject}},
      {"an unsigned owner on an unowned device", delivery(request(R"(,"owner":true)")),
       "remote-desktop owner connect is not operator-signed — prompting instead of auto-accepting", {reject}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->http("DELETE", "/api/http-log");
    handleConnectRequest(core::Context(), env_, c.raw);
    EXPECT_FALSE(sink_->linesWithMsg(c.logged).empty()) << c.logged;
    EXPECT_EQ(calls(), c.calls);
  }
}

}  // namespace
}  // namespace pontis::host
