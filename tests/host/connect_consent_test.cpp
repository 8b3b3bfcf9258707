// The decisions about a connect request: the name shown, which owner claims
// skip the question, the claim prompt, and the request record itself.
#include <gtest/gtest.h>

#include "host/connect/connect_consent.hpp"
#include "host/connect/connect_request.hpp"
#include "host/connect/status_ui.hpp"

namespace pontis::host {
namespace {

TEST(ConnectConsent, RequesterNameIsSafeToShow) {
  EXPECT_EQ(requesterName("  Ann Operator ", "x"), "Ann Operator");
  EXPECT_EQ(requesterName("\"\\\"\\", "Bob"), "Bob (unverified name)") << "quotes and backslashes only count as empty";
  EXPECT_EQ(requesterName("", ""), "A remote operator");
  EXPECT_EQ(requesterName("", std::string(200, 'z')), std::string(96, 'z') + " (unverified name)");
  EXPECT_EQ(displaySafe("Eve\u202e\x01\"Admin\"\\"), "EveAdmin") << "controls and direction overrides are dropped";
  EXPECT_EQ(displaySafe("caf\xc3"), "caf\uFFFD") << "an invalid byte is shown as the replacement character";
}

TEST(ConnectConsent, WhoMayConnectWithoutAQuestion) {
  config::SecurityConfig lax, strict;
  strict.requireSignedConnect = true;
  const device::DeviceFile owned{.machineUuid = "m", .ownerEmail = "ann@example.com", .registered = true};
  const device::DeviceFile unowned{.machineUuid = "m"};
  const ConnectRequest owner{.type = "connect", .owner = true};
  ConnectRequest support = owner;
  support.support = true;
  const ConnectRequest plain{.type = "connect"};

  struct Case {
    const char* name;
    const config::SecurityConfig& security;
    bool signedByOperator;
    const device::DeviceFile& record;
    const ConnectRequest& req;
    bool passwordAccepted;
    Consent want;
  } cases[] = {
      {"signed owner", strict, true, unowned, owner, false, Consent::kAutoAccept},
      {"signed owner, support", strict, true, owned, support, false, Consent::kAsk},
      {"unsigned owner, registered, signing not required", lax, false, owned, owner, false, Consent::kAutoAccept},
      {"unsigned owner, unowned device", lax, false, unowned, owner, false, Consent::kAsk},
      {"unsigned owner, signing required", strict, false, owned, owner, false, Consent::kAsk},
      {"no owner claim", lax, true, owned, plain, false, Consent::kAsk},
      {"correct unattended password", strict, false, unowned, plain, true, Consent::kAutoAccept},
      {"correct password on a support connect", lax, false, owned, support, true, Consent::kAsk},
  };
  for (const auto& c : cases) {
    const ConnectTrust trust = connectTrust(c.security, c.signedByOperator, c.record);
    EXPECT_EQ(decideConsent(c.req, trust, c.passwordAccepted), c.want) << c.name;
  }

  ConnectRequest exec = owner;
  exec.aiExec = true;
  EXPECT_TRUE(ownerAiExec(exec, connectTrust(lax, true, owned)));
  EXPECT_FALSE(ownerAiExec(exec, connectTrust(lax, false, owned))) << "standing consent needs a signature";
}

TEST(ConnectConsent, ClaimPromptOnlyForAPlainClaimOnAnUnownedDevice) {
  const device::DeviceFile unowned{.machineUuid = "m"};
  const device::DeviceFile owned{.machineUuid = "m", .ownerEmail = "a@b", .registered = false};
  const ConnectRequest claim{.type = "connect", .claim = true};
  EXPECT_TRUE(claimPromptAllowed(claim, &unowned));
  EXPECT_FALSE(claimPromptAllowed(claim, &owned));
  EXPECT_FALSE(claimPromptAllowed(claim, nullptr));
  ConnectRequest withPassword = claim;
  withPassword.password = "pw";
  EXPECT_FALSE(claimPromptAllowed(withPassword, &unowned));
  ConnectRequest asOwner = claim;
  asOwner.owner = true;
  EXPECT_FALSE(claimPromptAllowed(asOwner, &unowned));
}

TEST(ConnectRequestRecord, DecodesLenientlyAndRecognisesItsDevice) {
  auto r = decodeConnectRequest(
      R"({"type":"connect","session_id":"S1","target_id":"m~2","owner":true,"issued_at":1765880000000,"extra":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->targetId, "m~2");
  EXPECT_EQ(r->issuedAt, 1765880000000);
  EXPECT_EQ(encodeConnectRequest({.type = "connect", .sessionId = "S"}),
            R"({"type":"connect","session_id":"S","target_id":"","from":"","operator":"","claim":false,"owner":false,)"
            R"("audio":false,"password":"","support":false,"ai_exec":false})");
  const std::string forMe =
      R"({"event":"remote-desktop","message":{"type":"connect","target_id":"m"},"from":"x","msgId":"1"})";
  EXPECT_TRUE(isConnectFor(forMe, "m"));
  EXPECT_FALSE(isConnectFor(forMe, "M")) << "letter case counts";
  EXPECT_FALSE(isConnectFor(R"({"message":{"type":"disconnect","target_id":"m"}})", "m"));
  EXPECT_FALSE(isConnectFor("not json", "m"));
  EXPECT_FALSE(isConnectFor(R"({"message":"a string"})", "m"));
}

TEST(StatusLabel, SessionStatesInWords) {
  using std::chrono::seconds;
  EXPECT_EQ(statusLabel("active", seconds(125)), "Live — 2:05 remaining");
  EXPECT_EQ(statusLabel("opening", seconds(0)), "Waiting for your supporter to accept…");
  EXPECT_EQ(statusLabel("opening", seconds(61)), "Waiting for your supporter to accept… (1:01)");
  EXPECT_EQ(statusLabel("pending_consent", seconds(5)), "Approve remote support?");
  EXPECT_EQ(statusLabel("expired", seconds(5)), "Session ended");
  EXPECT_EQ(statusLabel("", seconds(5)), "Connecting…");
}

}  // namespace
}  // namespace pontis::host
