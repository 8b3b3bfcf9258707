// Sign-in: the loopback callback refuses what is not the browser coming back
// with our state (without ending the sign-in), the browser is opened on a
// private local page and never with the state on its command line, the whole
// login against devservice, the exchange's errors and its one deadline, and
// cancelling.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "host/console/sign_in.hpp"
#include "host/console/sign_in_callback.hpp"
#include "host/recording_ui.hpp"
#include "net/url.hpp"
#include "support/devservice.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"

namespace pontis::host {
namespace {

using pontis::testing::DevService;
using namespace std::chrono_literals;

// 32 characters, the same length the flow tests require of login's own state. The rows below send
// it as the state the callback expects.
const std::string kState = "0123456789abcdef0123456789abcdef";

// handleCallback returns the response and at most a code or an error to hand on; only a 200 hands
// on a code. A 400 hands on an error only for a GET of /cb that carries our state exactly once.
// Every other request is answered without ending the sign-in. The first code wins ("abc" over
// "zzz"), and unescaping turns %2B into "+" and "+" into a space. An over-long query gets 414 even
// with our state.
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
      // The success page is fixed text of 85 bytes; its size is checked before its content.
      EXPECT_EQ(out.response.body.size(), 85u);
      EXPECT_EQ(out.response.body,
                "<html><body>Signed in. You can close this tab and return to the helper.</body></html>");
    }
  }
  // signInFailure looks through wrapping: a kSignInCancelled error wrapped in "x" still reads as
  // cancelled. Any other error is prefixed with "Sign-in failed: ".
  EXPECT_EQ(signInFailure(core::Error::wrap("x", core::Error(kSignInCancelled))), "Sign-in cancelled");
  EXPECT_EQ(signInFailure(core::Error("login timed out")), "Sign-in failed: login timed out");
}

// Runs a local devservice (it needs node) and points both the login and server URLs at it.
// loopbackPort 0 lets the callback server take any free port, and pages go to a fresh temp
// directory.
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
    // Gives -1 when there is no response at all, so a failed connection cannot pass for any
    // status.
    return r ? r->status : -1;
  }

  // The path behind the file:// address the browser was given.
  static std::string pagePath(const std::string& opened) {
    if (!opened.starts_with("file://")) return "";
    return core::queryUnescape(opened.substr(7)).value_or("");
  }
  // Where the browser ends up: the address it was given, or the one its
  // local page sends it on to.
  static std::string pageTarget(const std::string& opened) {
    if (!opened.starts_with("file://")) return opened;
    auto html = core::readFile(pagePath(opened));
    if (!html) return "";
    const size_t at = html->find("url=");
    if (at == std::string::npos) return "";
    std::string url = html->substr(at + 4, html->find('"', at) - at - 4);
    for (size_t i; (i = url.find("&amp;")) != std::string::npos;) url.replace(i, 5, "&");
    return url;
  }

  std::unique_ptr<DevService> svc_;
  config::Config cfg_;
  pontis::testing::TempDir pages_;
  // Built from pages_, which is declared earlier and so already exists.
  SignIn how_{.pageDir = pages_.file("sign-in")};
  std::shared_ptr<core::MemorySink> sink_ = std::make_shared<core::MemorySink>();
  core::Logger log_;
};

// The opener receives the browser address and starts a thread that plays the browser. It first
// holds an idle connection and sends three stray requests, then follows the login page back to the
// callback. login must still finish with the right account.
TEST_F(SignInFlow, StrayRequestsAreRefusedAndTheBrowsersReturnSignsIn) {
  svc_->http("POST", "/api/login", R"({"email":"signer@pontis.test"})");
  std::thread browser;
  std::vector<int> strays;
  const BrowserOpener open = [&](const std::string& opened) {
    const std::string url = pageTarget(opened);
    // A separate thread, because the opener must return before login starts waiting for the
    // callback.
    browser = std::thread([&, url] {
      const auto q = core::parseQuery(url.substr(url.find('?') + 1));
      const std::string cb = q.at("redirect_uri").front();
      // Drops the last 3 characters, "/cb", leaving the callback server's base address.
      const std::string base = cb.substr(0, cb.size() - 3);
      // A connection that never sends its request does not hold the server up.
      const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(std::stoi(net::parseUrl(cb)->port())));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      // Expected answers, in order: 404 for the root, 400 for a wrong state, and 405 for a POST
      // even with the right state. strays is read only after join.
      strays.push_back(get(base + "/"));
      strays.push_back(get(cb + "?state=wrong&error=access_denied"));
      strays.push_back(get(cb + "?state=" + q.at("state").front() + "&code=x", "POST"));
      // The stand-in's login page sends the browser back with a code.
      auto page = net::HttpClient({.timeout = 5s}).send(core::Context(), {.url = url});
      ASSERT_TRUE(page);
      // The login page answers 302, with a Location that returns to the callback carrying code and
      // state.
      ASSERT_EQ(page->status, 302);
      EXPECT_EQ(get(page->header("Location")), 200);
      EXPECT_EQ(get(page->header("Location")), 200) << "a second return still gets the page";
      ::close(idle);
    });
    return core::ok();
  };
  auto result = login(core::Context(), log_, open, cfg_, how_);
  // Joined before reading strays or result; the opener has set browser by then because login
  // called it.
  browser.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->email, "signer@pontis.test");
  EXPECT_FALSE(result->token.empty());
  EXPECT_EQ(strays, (std::vector<int>{404, 400, 405}));
  // Exactly one completion line is logged, and no log line contains the token.
  EXPECT_EQ(sink_->linesWithMsg("login: complete").size(), 1u);
  for (const auto& line : sink_->lines()) EXPECT_EQ(line.find(result->token), std::string::npos) << line;
}

// An error returned with our state ends login with the same text handleCallback hands on.
TEST_F(SignInFlow, TheLoginServiceSendingAnErrorEndsTheSignInWithIt) {
  svc_->http("POST", "/api/login", R"({"error":"access_denied"})");
  std::thread browser;
  auto result = login(
      core::Context(), log_,
      [&](const std::string& opened) {
        // The target is read now, inside the opener, while the page file still exists; it is
        // removed once the sign-in ends.
        browser = std::thread([url = pageTarget(opened)] {
          auto page = net::HttpClient({.timeout = 5s}).send(core::Context(), {.url = url});
          if (page) get(page->header("Location"));
        });
        return core::ok();
      },
      cfg_, how_);
  browser.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "login error: access_denied");
}

// Every local account can read a command line: what the browser is started
// with must not let another account finish the sign-in with its own login.
TEST_F(SignInFlow, TheBrowserIsOpenedOnAPrivatePageNeverWithTheState) {
  svc_->http("POST", "/api/login", R"({"email":"signer@pontis.test"})");
  struct Seen {
    std::string opened, target, path;
    // Permission bits only (masked with 07777). They stay 0 if stat fails, which fails the mode
    // checks.
    mode_t fileMode = 0, dirMode = 0;
  };
  std::vector<Seen> seen;
  std::thread browser;
  // Records what the browser is given, checks the page, and follows it.
  const auto recording = [&](bool follow) {
    return [&, follow](const std::string& opened) -> core::Status {
      Seen s{.opened = opened, .target = pageTarget(opened), .path = pagePath(opened)};
      struct stat st {};
      if (::stat(s.path.c_str(), &st) == 0) s.fileMode = st.st_mode & 07777;
      if (::stat(core::pathDir(s.path).c_str(), &st) == 0) s.dirMode = st.st_mode & 07777;
      seen.push_back(s);
      if (follow) {
        browser = std::thread([url = s.target] {
          auto page = net::HttpClient({.timeout = 5s}).send(core::Context(), {.url = url});
          if (page) (void)get(page->header("Location"));
        });
      }
      return core::ok();
    };
  };
  auto signedIn = login(core::Context(), log_, recording(true), cfg_, how_);
  browser.join();
  ASSERT_TRUE(signedIn) << signedIn.error().message();
  EXPECT_EQ(signedIn->email, "signer@pontis.test");

  // Ended without a callback (cancelled) and with a browser that fails to start.
  auto [ctx, cancel] = core::withCancel(core::Context());
  auto cancelled = login(
      ctx, log_,
      [&](const std::string& opened) {
        auto st = recording(false)(opened);
        cancel();
        return st;
      },
      cfg_, how_);
  EXPECT_FALSE(cancelled);
  auto failed = login(
      core::Context(), log_,
      [&](const std::string& opened) -> core::Status {
        (void)recording(false)(opened);
        // login wraps the opener's failure as "open browser: no browser".
        return core::fail("no browser");
      },
      cfg_, how_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "open browser: no browser");

  // One entry per login: signed in, cancelled, and browser failed.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    SCOPED_TRACE(s.opened);
    const auto query = core::parseQuery(s.target.substr(s.target.find('?') + 1));
    ASSERT_TRUE(query.contains("state")) << "the page sends the browser to the sign-in address: " << s.target;
    const std::string state = query.at("state").front();
    EXPECT_EQ(state.size(), 32u);
    EXPECT_TRUE(s.target.starts_with(cfg_.loginUrl + "/login?")) << s.target;
    // The state and the login address appear only inside the page behind the file address, never
    // in what the browser is started with.
    EXPECT_EQ(s.opened.find(state), std::string::npos) << "the state is on the browser's command line";
    EXPECT_EQ(s.opened.find("login?"), std::string::npos);
    EXPECT_EQ(s.fileMode, 0600u);
    EXPECT_EQ(s.dirMode, 0700u);
    EXPECT_TRUE(s.path.starts_with(how_.pageDir + "/")) << s.path;
    // The page is removed after each way of ending, success included.
    EXPECT_FALSE(core::pathExists(s.path)) << "the page is gone once the sign-in ended";
  }
}

// The exchange first rejects "not-a-code" with a 400. Each fault then replaces the exchange
// answer: an empty jwt fails decoding, and a jwt of "j" reaches sso, which refuses it with 401.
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

  // Each call takes 700ms. The exchange fits in the 1s budget, but sso then exceeds what is left
  // of it, so the shared deadline fails the second call with the "sso: " prefix.
  svc_->fault("POST", "/api/auth/exchange", R"(,"delay_ms":700,"status":200,"body":{"jwt":"j"})");
  svc_->fault("POST", "/api/v1/auth/sso", R"(,"delay_ms":700,"status":200,"body":{"token":"t"})");
  auto slow = exchangeAndSso(core::Context(), hc, log_, cfg_.loginUrl, cfg_.serverUrl, 1s, "c");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message().rfind("sso: ", 0), 0u) << slow.error().message();
  EXPECT_TRUE(core::is(slow.error(), core::kDeadlineExceeded));
}

// A stored token is returned with no browser and no label. Without one, ensureToken shows "Signing
// in…" and opens the browser; the UI's cancel then ends it and nothing is saved.
TEST_F(SignInFlow, EnsureTokenUsesAStoredTokenAndTheUiCanCancel) {
  RecordingUi ui;
  std::atomic<int> opened = 0;
  ui.opener = [&](const std::string&) {
    ++opened;
    return core::ok();
  };
  MemoryTokens stored("kept-token");
  auto kept = ensureToken(core::Context(), log_, ui, stored, cfg_, how_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "kept-token");
  EXPECT_EQ(opened, 0);
  EXPECT_TRUE(ui.labels().empty());

  MemoryTokens none;
  std::thread canceller([&] {
    while (opened == 0) std::this_thread::sleep_for(10ms);
    ui.cancel.fire();
  });
  auto cancelled = ensureToken(core::Context(), log_, ui, none, cfg_, how_);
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
