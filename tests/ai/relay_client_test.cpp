#include "ai/relay_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "net/loopback_server.hpp"

namespace pontis::ai {
namespace {

using namespace std::chrono_literals;

// A loopback relay that records each request and answers with `reply`.
class RelayServer {
 public:
  std::function<net::HttpResponse(const net::HttpRequest&)> reply = [](const net::HttpRequest&) {
    return net::HttpResponse{.status = 200, .contentType = "application/json", .body = "{}"};
  };

  RelayServer() {
    net::LoopbackServer::Handlers h;
    h.http = [this](const net::HttpRequest& r) {
      {
        std::lock_guard l(mu_);
        seen_.push_back(r);
      }
      return reply(r);
    };
    auto s = net::LoopbackServer::start(std::move(h));
    EXPECT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  std::string url() const { return server_->url(); }
  std::vector<net::HttpRequest> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<net::HttpRequest> seen_;
  std::unique_ptr<net::LoopbackServer> server_;
};

net::HttpResponse json(int status, std::string body) {
  return {.status = status, .contentType = "application/json", .body = std::move(body)};
}

TEST(HttpRelayTest, EachCallUsesItsMethodPathHeadersAndBody) {
  RelayServer srv;
  srv.reply = [](const net::HttpRequest& r) {
    if (r.target == kRenewPath) return json(200, R"({"token":"tok-2"})");
    if (r.target.starts_with(kControlPath)) return json(200, R"({"action":"pause"})");
    if (r.target == kStepPath) return json(200, R"({"done":true,"text":"ok"})");
    return json(200, "ignored, not JSON");
  };
  HttpRelay relay(srv.url(), "tok-1", "a&b#c d");
  core::Context ctx;
  RelayRequest q{.sessionId = "a&b#c d", .task = "t", .display = {2, 3}};
  auto resp = relay.step(ctx, q);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_TRUE(resp->done);
  ASSERT_TRUE(relay.setStatus(ctx, "a&b#c d", "gated"));
  auto ctl = relay.takeControl(ctx, "a&b#c d");
  ASSERT_TRUE(ctl);
  EXPECT_EQ(*ctl, "pause");
  ASSERT_TRUE(relay.renew(ctx));
  ASSERT_TRUE(relay.setStatus(ctx, "a&b#c d", "running"));

  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/ai/computer");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, encodeRelayRequest(q));
  EXPECT_EQ(seen[1].target, "/api/v1/ai/status");
  EXPECT_EQ(seen[1].body, R"({"session_id":"a\u0026b#c d","status":"gated"})");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].target, "/api/v1/ai/control?session_id=a%26b%23c+d");
  EXPECT_EQ(seen[2].body, "");
  EXPECT_EQ(seen[2].header("Content-Type"), "");
  EXPECT_EQ(seen[3].target, "/api/v1/ai/session-token/renew");
  EXPECT_EQ(seen[3].body, "{}");
  EXPECT_EQ(seen[4].header("Authorization"), "Bearer tok-2");  // the renewed token is used next
}

TEST(HttpRelayTest, EmptyRenewedTokenKeepsTheOldOne) {
  RelayServer srv;
  srv.reply = [](const net::HttpRequest&) { return json(200, R"({"token":""})"); };
  HttpRelay relay(srv.url(), "keep-me", "s");
  core::Context ctx;
  ASSERT_TRUE(relay.renew(ctx));
  ASSERT_TRUE(relay.setStatus(ctx, "s", "running"));
  EXPECT_EQ(srv.seen().back().header("Authorization"), "Bearer keep-me");
}

TEST(HttpRelayTest, BaseEndingInSlashIsNotNormalised) {
  RelayServer srv;
  HttpRelay relay(srv.url() + "/", "t", "s");
  core::Context ctx;
  ASSERT_TRUE(relay.setStatus(ctx, "s", "done"));
  EXPECT_EQ(srv.seen().at(0).target, "//api/v1/ai/status");
}

TEST(HttpRelayTest, FailedAnswersGiveThePathCodeAndAtMost512Bytes) {
  RelayServer srv;
  const std::string big = std::string(10 * 1024, 'x');
  std::atomic<int> code{401};
  srv.reply = [&](const net::HttpRequest&) {
    return code == 401 ? json(401, R"({"error":"token expired"})") : json(502, big);
  };
  HttpRelay relay(srv.url(), "t", "s");
  core::Context ctx;
  auto unauthorized = relay.step(ctx, {});
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().message(), R"(relay /api/v1/ai/computer: 401 {"error":"token expired"})");
  code = 502;
  auto gateway = relay.step(ctx, {});
  ASSERT_FALSE(gateway);
  EXPECT_EQ(gateway.error().message(), "relay /api/v1/ai/computer: 502 " + std::string(512, 'x'));
  auto ctl = relay.takeControl(ctx, "s&x");
  ASSERT_FALSE(ctl);
  EXPECT_TRUE(ctl.error().message().starts_with("relay /api/v1/ai/control?session_id=s%26x: 502 "));
}

TEST(HttpRelayTest, TheTokenNeverReachesAnErrorText) {
  RelayServer srv;
  srv.reply = [](const net::HttpRequest& r) { return json(403, "refused " + r.header("Authorization")); };
  HttpRelay relay(srv.url(), "sekrit-token-123", "s");
  core::Context ctx;
  auto r = relay.step(ctx, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("sekrit-token-123"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("relay /api/v1/ai/computer: 403 refused Bearer"), std::string::npos);
}

TEST(HttpRelayTest, UnreadableAndOversizedAnswersAreErrors) {
  RelayServer srv;
  std::atomic<int> which{0};
  srv.reply = [&](const net::HttpRequest&) {
    return which == 0 ? json(200, "<html>not json</html>") : json(200, R"({"text":")" + std::string(4096, 'a') + "\"}");
  };
  HttpRelay relay(srv.url(), "t", "s", {.stepBodyCap = 1024});
  core::Context ctx;
  EXPECT_FALSE(relay.step(ctx, {}));
  which = 1;
  auto big = relay.step(ctx, {});
  ASSERT_FALSE(big);
  EXPECT_TRUE(core::is(big.error(), net::kResponseTooLarge)) << big.error().message();
}

TEST(HttpRelayTest, AHangingRelayEndsAtTheRequestTimeout) {
  RelayServer srv;
  srv.reply = [](const net::HttpRequest&) {
    std::this_thread::sleep_for(1500ms);
    return json(200, "{}");
  };
  HttpRelay relay(srv.url(), "t", "s", {.timeout = 200ms});
  core::Context ctx;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = relay.step(ctx, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), net::kClientTimeout)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);
}

}  // namespace
}  // namespace pontis::ai
