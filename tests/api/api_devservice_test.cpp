// The service API client against devservice over real HTTP and HTTPS: the
// bytes of every call (path, headers, body), the answers it decodes, and the
// error values callers act on.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "api/api_error.hpp"
#include "api/device_calls.hpp"
#include "api/relay_client.hpp"
#include "support/devservice.hpp"
#include "support/prerequisite.hpp"

namespace pontis::api {
namespace {

using pontis::testing::DevService;
using Json = core::json::Value;

// One request as the service logged it, filled by lastRequest. Because headers is a std::map, a
// name sent twice keeps only the last value read. Iteration yields names in sorted byte order, and
// the header-name check in SendsItsPathHeadersAndBody relies on that order.
struct SentRequest {
  std::string method, path, body;
  std::map<std::string, std::string> headers;  // raw names as sent
};

// Runs one devservice process per test, plus an HTTP client set up to reach it. svc_ and hc_ are
// shared by every helper and test body, so start must have run before any of them is used.
class ApiAgainstDevService : public ::testing::Test {
 protected:
  // First checks that node is present through PONTIS_REQUIRE, then launches the service with args
  // and stops if it did not come up. hc_ is built with a five-second timeout and the service's CA
  // file as an extra CA, so HTTPS runs can verify its certificate. Calling start again replaces
  // svc_ and rebuilds hc_; ApiOverTls relies on this to restart with other flags.
  void start(std::vector<std::string> args = {}) {
    PONTIS_REQUIRE(DevService::nodeAvailable(), "node is not installed");
    svc_ = std::make_unique<DevService>(std::move(args));
    ASSERT_TRUE(svc_->ok()) << "devservice did not start";
    hc_ = net::HttpClient({.timeout = std::chrono::seconds(5), .extraCaFile = svc_->caFile()});
  }
  void SetUp() override { start(); }

  // Builds a fresh RelayClient on the current service URL and hc_, passing the token through
  // unchanged. Tests pass an empty token for calls made without an account.
  RelayClient client(std::string token) const { return RelayClient(svc_->url(), std::move(token), hc_); }

  // The last request the service received.
  SentRequest lastRequest() const {
    // The service returns what it received under "requests". Tests clear that log before a call,
    // so the last entry is the call under test.
    Json log = svc_->json("GET", "/api/http-log");
    SentRequest out;
    // A missing or empty log yields an all-empty SentRequest, so the caller's comparisons fail
    // field by field instead of the helper throwing.
    if (!log.is_object() || log["requests"].empty()) return out;
    const Json& r = log["requests"].back();
    out.method = r.value("method", "");
    out.path = r.value("path", "");
    out.body = r.value("body", "");
    // Each raw header comes as a two-element [name, value] array. Assigning into the map keeps the
    // last value of a repeated name.
    for (const auto& h : r["raw_headers"]) out.headers[h[0].get<std::string>()] = h[1].get<std::string>();
    return out;
  }

  // Installs a fault rule keyed by method and path, with a status, body, headers or stall that the
  // tests below expect later matching requests to meet. The service must answer ok:true; the
  // assertion returns only from fault, not from the calling test.
  void fault(const std::string& json) { ASSERT_EQ(svc_->json("POST", "/api/http-faults", json)["ok"], true); }

  std::unique_ptr<DevService> svc_;
  net::HttpClient hc_;
};

// The same bytes whether the service is reached over plain HTTP or over TLS.
class EveryCall : public ApiAgainstDevService, public ::testing::WithParamInterface<bool> {
 protected:
  // The parameter picks the transport. true starts the service with --tls so its URL is https;
  // false keeps plain HTTP. The same case table then runs unchanged on both.
  void SetUp() override {
    if (GetParam()) {
      start({"--tls"});
    } else {
      start();
    }
  }
};
// Names the two instances Http and Https in test output instead of by numeric index.
INSTANTIATE_TEST_SUITE_P(Transport, EveryCall, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

// Each case runs one client call and compares what the service logged against the expected method,
// path, body and header names. The call's own result is discarded: only the bytes sent are checked
// here.
TEST_P(EveryCall, SendsItsPathHeadersAndBody) {
  // Confirms the parameter really switched the scheme, so a passing Https instance did in fact run
  // over TLS.
  ASSERT_EQ(svc_->url().starts_with("https://"), GetParam());
  // Registers an account carrying the same token the client below sends as its bearer value.
  svc_->json("POST", "/api/accounts", R"({"email":"ann@example.com","token":"tok-ann"})");
  const RelayClient rc = client("tok-ann");
  const std::string devKey = "dev-key";
  core::Context ctx;

  // One table row: a closure that performs the call, and the request that call must produce.
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string method, path, body;
    std::vector<std::string> headers;  // exactly these, by raw name, besides Host/Content-Length/User-Agent
    std::string auth;                  // the Authorization value, when sent
  };
  const std::string weird = "s/../1 x?y";  // an id from outside: one path segment, whatever it holds
  // This is weird with '/', ' ' and '?' percent-encoded and the dots left as they are. The id thus
  // stays a single path segment that can neither climb a level nor start a query string.
  const std::string weirdEsc = "s%2F..%2F1%20x%3Fy";
  const std::vector<Case> cases = {
      {"mine",
       [&] { (void)rc.mine(ctx); },
       "GET",
       "/api/v1/relay/sessions/mine",
       "",
       {"Authorization", "Content-Type"}},
      {"requestSupport",
       [&] { (void)rc.requestSupport(ctx, "op@example.com", "printer <broken>", "+1 555"); },
       "POST",
       "/api/v1/relay/sessions",
       R"({"operator_email":"op@example.com","operator_phone":"+1 555","problem":"printer \u003cbroken\u003e"})",
       {"Authorization", "Content-Type"}},
      {"standingPin",
       [&] { (void)rc.standingPin(ctx, false); },
       "POST",
       "/api/v1/relay/support-pin",
       "",
       {"Authorization", "Content-Type"}},
      {"standingPin refresh",
       [&] { (void)rc.standingPin(ctx, true); },
       "POST",
       "/api/v1/relay/support-pin?refresh=1",
       "",
       {"Authorization", "Content-Type"}},
      {"accountSummary",
       [&] { (void)rc.accountSummary(ctx); },
       "GET",
       "/api/v1/account/summary",
       "",
       {"Authorization", "Content-Type"}},
      {"cancel",
       [&] { (void)rc.cancel(ctx, weird); },
       "POST",
       "/api/v1/relay/sessions/" + weirdEsc + "/cancel",
       "{}",
       {"Authorization", "Content-Type"}},
      {"viewer ticket",
       [&] { (void)rc.reportViewerTicket(ctx, "S1", "T1"); },
       "POST",
       "/api/v1/relay/sessions/S1/viewer-ticket",
       R"({"ticket":"T1"})",
       {"Authorization", "Content-Type"}},
      {"end",
       [&] { (void)rc.end(ctx, "S1"); },
       "POST",
       "/api/v1/relay/sessions/S1/end",
       "{}",
       {"Authorization", "Content-Type"}},
      {"consent",
       [&] { (void)rc.consent(ctx, "S1", true); },
       "POST",
       "/api/v1/relay/sessions/S1/consent",
       R"({"accept":true})",
       {"Authorization", "Content-Type"}},
      {"requestSupportAnon",
       [&] { (void)rc.requestSupportAnon(ctx, "op@example.com", "", "help", "My PC"); },
       "POST",
       "/api/v1/relay/anon-sessions",
       R"({"label":"My PC","operator_email":"op@example.com","operator_phone":"","problem":"help"})",
       {"Authorization", "Content-Type"}},
      {"anonStatus",
       [&] { (void)rc.anonStatus(ctx, weird); },
       "GET",
       "/api/v1/relay/anon-sessions/" + weirdEsc,
       "",
       {"Authorization", "Content-Type"}},
      {"anonCancel",
       [&] { (void)rc.anonCancel(ctx, "A1"); },
       "POST",
       "/api/v1/relay/anon-sessions/A1/cancel",
       "{}",
       {"Authorization", "Content-Type"}},
      {"anonEnd",
       [&] { (void)rc.anonEnd(ctx, "A1"); },
       "POST",
       "/api/v1/relay/anon-sessions/A1/end",
       "{}",
       {"Authorization", "Content-Type"}},
      {"anon viewer ticket",
       [&] { (void)AnonViewerReporter(rc).reportViewerTicket(ctx, "A1", "T2"); },
       "POST",
       "/api/v1/relay/anon-sessions/A1/viewer-ticket",
       R"({"ticket":"T2"})",
       {"Authorization", "Content-Type"}},
      {"register",
       [&] { (void)rc.registerDeviceWithProof(ctx, "m-1", "desk", ""); },
       "POST",
       "/api/v1/remote-desktop/devices",
       R"({"label":"desk","machine_id":"m-1"})",
       {"Authorization", "Content-Type"}},
      {"register with proof",
       [&] { (void)rc.registerDeviceWithProof(ctx, "m-1", "desk", "dt"); },
       "POST",
       "/api/v1/remote-desktop/devices",
       R"({"device_token":"dt","label":"desk","machine_id":"m-1"})",
       {"Authorization", "Content-Type"}},
      {"unregister",
       [&] { (void)rc.unregisterDevice(ctx, "m-1~2"); },
       "DELETE",
       "/api/v1/remote-desktop/devices/m-1~2",
       "",
       {"Authorization", "Content-Type"}},
      {"provision",
       [&] { (void)rc.provision(ctx, {.machineId = "m-1", .label = "desk"}); },
       "POST",
       "/api/v1/remote-desktop/devices/provision",
       R"({"label":"desk","machine_id":"m-1"})",
       {"Content-Type"}},
      {"provision full",
       [&] {
         (void)rc.provision(
             ctx, {.machineId = "m-1", .label = "desk", .deviceId = "m-1~2", .deviceToken = "dt", .reprovision = true});
       },
       "POST",
       "/api/v1/remote-desktop/devices/provision",
       R"({"device_id":"m-1~2","label":"desk","machine_id":"m-1","reprovision":true})",
       {"Content-Type", "X-Device-Token"}},
      {"seen",
       [&] { (void)deviceSeen(ctx, hc_, svc_->url(), devKey, "m-1"); },
       "POST",
       "/api/v1/remote-desktop/devices/m-1/seen",
       "",
       {"X-Api-Key"}},
      {"accept",
       [&] { (void)deviceAcceptClaim(ctx, hc_, svc_->url(), devKey, "m-1", weird, false); },
       "POST",
       "/api/v1/remote-desktop/devices/m-1/connect/" + weirdEsc + "/accept",
       "",
       {"X-Api-Key"}},
      {"accept claim",
       [&] { (void)deviceAcceptClaim(ctx, hc_, svc_->url(), devKey, "m-1", "S1", true); },
       "POST",
       "/api/v1/remote-desktop/devices/m-1/connect/S1/accept",
       R"({"claim_confirmed":true})",
       {"Content-Type", "X-Api-Key"}},
      {"reject",
       [&] { (void)deviceReject(ctx, hc_, svc_->url(), devKey, "m-1", "S1"); },
       "POST",
       "/api/v1/remote-desktop/devices/m-1/connect/S1/reject",
       "",
       {"X-Api-Key"}},
      {"device viewer ticket",
       [&] { (void)DeviceViewerReporter(hc_, svc_->url(), devKey, "m-1").reportViewerTicket(ctx, "S1", "T3"); },
       "POST",
       "/api/v1/remote-desktop/devices/m-1/connect/S1/viewer-ticket",
       R"({"ticket":"T3"})",
       {"Content-Type", "X-Api-Key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the log so lastRequest sees this case's request and not the one before it.
    svc_->http("DELETE", "/api/http-log");
    c.call();
    const SentRequest got = lastRequest();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.body, c.body);
    // Host, Content-Length and User-Agent are left out of the check. The remaining names come out
    // of the map already sorted, so sorting the expected list makes the match independent of the
    // order in which a row lists them.
    std::vector<std::string> names;
    for (const auto& [name, value] : got.headers) {
      if (name != "Host" && name != "Content-Length" && name != "User-Agent") names.push_back(name);
    }
    auto want = c.headers;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    // Values are checked only for headers actually sent; the name comparison above already decided
    // which ones must be present. For example, X-Device-Token must equal "dt" in the full
    // provision case, and X-Api-Key must equal devKey on every device call.
    const std::pair<std::string, std::string> values[] = {{"Content-Type", "application/json"},
                                                          {"Authorization", "Bearer tok-ann"},
                                                          {"X-Api-Key", devKey},
                                                          {"X-Device-Token", "dt"}};
    for (const auto& [name, value] : values) {
      if (got.headers.contains(name)) {
        EXPECT_EQ(got.headers.at(name), value) << name;
      }
    }
  }
}

TEST_F(ApiAgainstDevService, AnswersAreDecoded) {
  // The plan member gives the summary a second value to decode besides the email.
  svc_->json("POST", "/api/accounts", R"({"email":"ann@example.com","token":"tok-ann","plan":"pro"})");
  core::Context ctx;
  auto summary = client("tok-ann").accountSummary(ctx);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->email, "ann@example.com");
  EXPECT_EQ(summary->plan, "pro");

  auto pin = client("tok-ann").standingPin(ctx, false);
  ASSERT_TRUE(pin) << pin.error().message();
  // Only the length is fixed: six characters. The digits themselves are chosen by the service.
  EXPECT_EQ(pin->pin.size(), 6u);

  // Provision runs without a bearer token. The answer is expected to echo the machine id as
  // deviceId and to include a non-empty token and public id.
  auto prov = client("").provision(ctx, {.machineId = "m-9", .label = "desk"});
  ASSERT_TRUE(prov) << prov.error().message();
  EXPECT_FALSE(prov->deviceToken.empty());
  EXPECT_EQ(prov->deviceId, "m-9");
  EXPECT_FALSE(prov->publicId.empty());
  // The device token returned by provision is then accepted as the X-Api-Key of deviceSeen, which
  // ties the two calls together.
  EXPECT_TRUE(deviceSeen(ctx, hc_, svc_->url(), prov->deviceToken, "m-9"));
}

TEST_F(ApiAgainstDevService, ErrorAnswersBecomeTheirErrorValues) {
  core::Context ctx;
  // A 2000-character HTML page, longer than the 512 bytes of detail expected below.
  const std::string page = "<html><body>" + std::string(2000, 'x') + "</body></html>";
  fault(
      R"({"method":"GET","path":"/api/v1/account/summary","status":500,"body":"{\"error\":\"db_down\",\"x\":1}","content_type":"application/json"})");
  // For a JSON error body, the message is "<status>: <error member>". statusOf and codeOf return
  // 500 and "db_down", and detail keeps the whole body text, extra members included.
  auto e500 = client("t").accountSummary(ctx);
  ASSERT_FALSE(e500);
  EXPECT_EQ(e500.error().message(), "500: db_down");
  EXPECT_EQ(statusOf(e500.error()), 500);
  EXPECT_EQ(codeOf(e500.error()), "db_down");
  EXPECT_EQ(core::as<ApiError>(e500.error())->detail, R"({"error":"db_down","x":1})");

  fault(R"({"method":"GET","path":"/api/v1/account/summary","status":502,"content_type":"text/html","body":")" + page +
        R"("})");
  auto e502 = client("t").accountSummary(ctx);
  ASSERT_FALSE(e502);
  // For a body that is not JSON, the code is empty, so the message ends right after "502: ". The
  // detail holds only the first 512 bytes of the page.
  EXPECT_EQ(e502.error().message(), "502: ");
  EXPECT_EQ(codeOf(e502.error()), "");
  EXPECT_EQ(core::as<ApiError>(e502.error())->detail, page.substr(0, 512));

  // No account holds the token "nobody", and the resulting failure must be classed as an auth
  // error.
  auto e401 = client("nobody").mine(ctx);
  ASSERT_FALSE(e401);
  EXPECT_TRUE(isAuthError(e401.error())) << e401.error().message();

  // A redirect is an answer: the bearer token never goes to the Location.
  fault(
      R"({"method":"GET","path":"/api/v1/relay/sessions/mine","status":307,"headers":{"Location":"/api/v1/account/summary"}})");
  // Clearing the log lets the size check below count only this call's requests. Exactly 1 means
  // the 307 was returned as an error and its Location was never fetched.
  svc_->http("DELETE", "/api/http-log");
  auto redirected = client("t").mine(ctx);
  ASSERT_FALSE(redirected);
  EXPECT_EQ(statusOf(redirected.error()), 307);
  EXPECT_EQ(svc_->json("GET", "/api/http-log")["requests"].size(), 1u);

  // Device calls form their own messages: "device post <path>: status N" for reject and "device
  // seen: status N" for seen, with no body needed.
  fault(R"({"method":"POST","path":"/api/v1/remote-desktop/devices/m-1/connect/S7/reject","status":403})");
  auto rejected = deviceReject(ctx, hc_, svc_->url(), "k", "m-1", "S7");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(), "device post /api/v1/remote-desktop/devices/m-1/connect/S7/reject: status 403");

  fault(R"({"method":"POST","path":"/api/v1/remote-desktop/devices/m-1/seen","status":500})");
  auto seen = deviceSeen(ctx, hc_, svc_->url(), "k", "m-1");
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().message(), "device seen: status 500");

  // A 200 answer of kAnswerCap + 10 spaces followed by {} is valid JSON but longer than the cap.
  // The failure must therefore come from the size limit, not from parsing.
  fault(R"({"method":"POST","path":"/api/v1/remote-desktop/devices/provision","status":200,"body":")" +
        std::string(kAnswerCap + 10, ' ') + R"({}"})");
  auto huge = client("").provision(ctx, {.machineId = "m-1", .label = "x"});
  ASSERT_FALSE(huge);
  EXPECT_TRUE(core::is(huge.error(), net::kResponseTooLarge)) << huge.error().message();

  fault(R"({"method":"POST","path":"/api/v1/remote-desktop/devices/provision","stall":true})");
  // The stalled request is never answered. A separate client with a 500 ms timeout keeps the test
  // short, and its error must be the client timeout. The service here is plain HTTP, so no CA file
  // is needed.
  RelayClient impatient(svc_->url(), "", net::HttpClient({.timeout = std::chrono::milliseconds(500)}));
  auto stalled = impatient.provision(ctx, {.machineId = "m-1", .label = "x"});
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(core::is(stalled.error(), net::kClientTimeout)) << stalled.error().message();

  fault(R"({"method":"GET","path":"/api/v1/account/summary","status":200,"body":"{\"email\":5}"})");
  auto badShape = client("t").accountSummary(ctx);
  // email holds a number where a string is decoded, and the decoder must fail instead of
  // converting or dropping it.
  ASSERT_FALSE(badShape) << "a member of the wrong kind is a decoding error";
}

// SetUp is empty so each test can start the service itself with the flags it needs, once or
// several times.
class ApiOverTls : public ApiAgainstDevService {
 protected:
  void SetUp() override {}
};

TEST_F(ApiOverTls, TrustedThroughTheTestCaAndRefusedForAnotherName) {
  start({"--tls"});
  ASSERT_TRUE(svc_->url().starts_with("https://")) << svc_->url();
  auto prov = client("").provision(core::Context(), {.machineId = "m-tls", .label = "desk"});
  ASSERT_TRUE(prov) << prov.error().message();
  EXPECT_FALSE(prov->deviceToken.empty());
  // The mq address in the provision answer carries the same https scheme as the service.
  EXPECT_TRUE(prov->mq.starts_with("https://")) << prov->mq;

  // A default HttpClient, built without the test CA, must refuse the certificate. Status 0 means
  // no HTTP answer was received at all.
  auto untrusted = RelayClient(svc_->url(), "", net::HttpClient()).provision(core::Context(), {.machineId = "m"});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(statusOf(untrusted.error()), 0);

  // start replaces svc_ and rebuilds hc_. The new certificate names only other.example, so
  // connecting by IP must fail the name check, and the message must name 127.0.0.1.
  start({"--tls", "--tls-names", "other.example"});
  auto wrongName = client("").provision(core::Context(), {.machineId = "m-tls", .label = "desk"});
  ASSERT_FALSE(wrongName) << "a certificate for other.example was accepted";
  EXPECT_EQ(statusOf(wrongName.error()), 0);
  EXPECT_NE(wrongName.error().message().find("127.0.0.1"), std::string::npos) << wrongName.error().message();
}

}  // namespace
}  // namespace pontis::api
