// Sign-in: the loopback callback refuses what is not the browser coming back
// with our state (without ending the sign-in), the whole login against
// devservice, the exchange's errors and its one deadline, and cancelling.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/encoding.hpp"
#include "host/console/sign_in.hpp"
#include "host/console/sign_in_callback.hpp"
#include "host/recording_ui.hpp"
#include "net/url.hpp"
#include "support/devservice.hpp"
#include "support/prerequisite.hpp"

namespace pontis::host {
namespace {

using pontis::testing::DevService;
using namespace std::chrono_literals;

const std::string kState = "0123456789abcdef0123456789abcdef";

TEST(SignInCallback, OnlyAGetOfOurStateEndsTheSignIn) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    int status;
    std::string code;   // handed on
    std::string error;  // handed on
  } cases[] = {
      {"the site root", "GET", "/", 404, "", ""},
      {"an icon", "GET", "/favicon.ico", 404, "", ""},
      {"another path with our state", "GET", "/cbx?state=" + kState + "&code=c", 404, "", ""},
      {"a POST", "POST", "/cb?state=" + kState + "&code=c", 405, "", ""},
      {"a wrong state", "GET", "/cb?state=" + std::string(32, 'f') + "&code=c", 400, "", ""},
      {"a shorter state", "GET", "/cb?state=0123&code=c", 400, "", ""},
      {"no state", "GET", "/cb?code=c", 400, "", ""},
      {"a repeated state", "GET", "/cb?state=" + kState + "&state=" + kState + "&code=c", 400, "", ""},
      {"an error from a page without our state", "GET", "/cb?error=access_denied", 400, "", ""},
      {"an error with a wrong state", "GET", "/cb?state=x&error=access_denied", 400, "", ""},
      {"a huge query", "GET", "/cb?state=" + kState + "&code=" + std::string(8000, 'a'), 414, "", ""},
      {"an error with our state", "GET", "/cb?state=" + kState + "&error=access_denied", 400, "",
       "login error: access_denied"},
      {"no code", "GET", "/cb?state=" + kState, 400, "", "no code"},
      {"the code", "GET", "/cb?code=abc&state=" + kState + "&code=zzz", 200, "abc", ""},
      {"an escaped code", "GET", "/cb?state=" + kState + "&code=a%2Bb+c", 200, "a+b c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CallbackOutcome out = handleCallback({.method = c.method, .target = c.target}, kState, core::Logger());
    EXPECT_EQ(out.response.status, c.status);
    EXPECT_EQ(out.code.value_or(""), c.code);
    EXPECT_EQ(out.error ? out.error->message() : "", c.error);
    if (c.status == 200) {
      EXPECT_EQ(out.response.body.size(), 85u);
      EXPECT_EQ(out.response.body,
                "<html><body>Signed in. You can close this tab and return to the helper.</body></html>");
    }
  }
  EXPECT_EQ(signInFailure(core::Error::wrap("x", core::Error(kSignInCancelled))), "Sign-in cancelled");
  EXPECT_EQ(signInFailure(core::Error("login timed out")), "Sign-in failed: login timed out");
}

class SignInFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    PONTIS_REQUIRE(DevService::nodeAvailable(), "node is not installed");
    svc_ = std::make_unique<DevService>();
    ASSERT_TRUE(svc_->ok()) << "devservice did not start";
    cfg_.serverUrl = svc_->url();
    cfg_.loginUrl = svc_->url();
    cfg_.loopbackPort = 0;
    log_ = core::Logger(std::make_shared<core::TextHandler>(sink_, core::Level::kDebug));
  }
  // A GET of the callback (or anything else on its server) as a browser would send it.
  static int get(const std::string& url, const std::string& method = "GET") {
    auto r = net::HttpClient({.timeout = 5s}).send(core::Context(), {.method = method, .url = url});
    return r ? r->status : -1;
  }

  std::unique_ptr<DevService> svc_;
  config::Config cfg_;
  std::shared_ptr<core::MemorySink> sink_ = std::make_shared<core::MemorySink>();
  core::Logger log_;
};

TEST_F(SignInFlow, StrayRequestsAreRefusedAndTheBrowsersReturnSignsIn) {
  svc_->http("POST", "/api/login", R"({"email":"signer@pontis.test"})");
  std::thread browser;
  std::vector<int> strays;
  const BrowserOpener open = [&](const std::string& url) {
    browser = std::thread([&, url] {
      const auto q = core::parseQuery(url.substr(url.find('?') + 1));
      const std::string cb = q.at("redirect_uri").front();
      const std::string base = cb.substr(0, cb.size() - 3);
      // A connection that never sends its request does not hold the server up.
      const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(std::stoi(net::parseUrl(cb)->port())));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      strays.push_back(get(base + "/"));
      strays.push_back(get(cb + "?state=wrong&error=access_denied"));
      strays.push_back(get(cb + "?state=" + q.at("state").front() + "&code=x", "POST"));
      // The stand-in's login page sends the browser back with a code.
      auto page = net::HttpClient({.timeout = 5s}).send(core::Context(), {.url = url});
      ASSERT_TRUE(page);
      ASSERT_EQ(page->status, 302);
      EXPECT_EQ(get(page->header("Location")), 200);
      EXPECT_EQ(get(page->header("Location")), 200) << "a second return still gets the page";
      ::close(idle);
    });
    return core::ok();
  };
  auto result = login(core::Context(), log_, open, cfg_);
  browser.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->email, "signer@pontis.test");
  EXPECT_FALSE(result->token.empty());
  EXPECT_EQ(strays, (std::vector<int>{404, 400, 405}));
  EXPECT_EQ(sink_->linesWithMsg("login: complete").size(), 1u);
  for (const auto& line : sink_->lines()) EXPECT_EQ(line.find(result->token), std::string::npos) << line;
}

TEST_F(SignInFlow, TheLoginServiceSendingAnErrorEndsTheSignInWithIt) {
  svc_->http("POST", "/api/login", R"({"error":"access_denied"})");
  std::thread browser;
  auto result = login(
      core::Context(), log_,
      [&](const std::string& url) {
        browser = std::thread([url] {
          auto page = net::HttpClient({.timeout = 5s}).send(core::Context(), {.url = url});
          if (page) get(page->header("Location"));
        });
        return core::ok();
      },
      cfg_);
  browser.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "login error: access_denied");
}

TEST_F(SignInFlow, ExchangeErrorsAndOneDeadlineForBothCalls) {
  const net::HttpClient hc;
  auto bad = exchangeAndSso(core::Context(), hc, log_, cfg_.loginUrl, cfg_.serverUrl, 30s, "not-a-code");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "exchange status 400");

  svc_->fault("POST", "/api/auth/exchange", R"(,"status":200,"body":{"jwt":""})");
  auto empty = exchangeAndSso(core::Context(), hc, log_, cfg_.loginUrl, cfg_.serverUrl, 30s, "c");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message().rfind("exchange decode: ", 0), 0u);

  svc_->fault("POST", "/api/auth/exchange", R"(,"status":200,"body":{"jwt":"j"})");
  auto refused = exchangeAndSso(core::Context(), hc, log_, cfg_.loginUrl, cfg_.serverUrl, 30s, "c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sso status 401");

  svc_->fault("POST", "/api/auth/exchange", R"(,"delay_ms":700,"status":200,"body":{"jwt":"j"})");
  svc_->fault("POST", "/api/v1/auth/sso", R"(,"delay_ms":700,"status":200,"body":{"token":"t"})");
  auto slow = exchangeAndSso(core::Context(), hc, log_, cfg_.loginUrl, cfg_.serverUrl, 1s, "c");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message().rfind("sso: ", 0), 0u) << slow.error().message();
  EXPECT_TRUE(core::is(slow.error(), core::kDeadlineExceeded));
}

TEST_F(SignInFlow, EnsureTokenUsesAStoredTokenAndTheUiCanCancel) {
  RecordingUi ui;
  std::atomic<int> opened = 0;
  ui.opener = [&](const std::string&) {
    ++opened;
    return core::ok();
  };
  MemoryTokens stored("kept-token");
  auto kept = ensureToken(core::Context(), log_, ui, stored, cfg_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "kept-token");
  EXPECT_EQ(opened, 0);
  EXPECT_TRUE(ui.labels().empty());

  MemoryTokens none;
  std::thread canceller([&] {
    while (opened == 0) std::this_thread::sleep_for(10ms);
    ui.cancel.fire();
  });
  auto cancelled = ensureToken(core::Context(), log_, ui, none, cfg_);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(signInFailure(cancelled.error()), "Sign-in cancelled");
  EXPECT_EQ(ui.labels(), std::vector<std::string>{"Signing in…"});
  EXPECT_FALSE(none.load());

  // A port that is taken.
  auto first = net::LoopbackServer::start({});
  ASSERT_TRUE(first);
  config::Config taken = cfg_;
  taken.loopbackPort = (*first)->port();
  auto busy = login(
      core::Context(), log_, [](const std::string&) { return core::ok(); }, taken);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message().rfind("loopback listen 127.0.0.1:" + std::to_string(taken.loopbackPort) + ": ", 0),
            0u)
      << busy.error().message();
}

}  // namespace
}  // namespace pontis::host
