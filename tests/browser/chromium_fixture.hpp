// A local HTTP server with the fixture pages, and a browser launched on it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "browser/browser_proc.hpp"
#include "browser/discovery.hpp"
#include "core/wait.hpp"
#include "net/loopback_server.hpp"
#include "support/prerequisite.hpp"

namespace pontis::browser::testing {

using namespace std::chrono_literals;

// Reads the named page from the source tree's pages directory. A missing file yields an empty
// string, which answer turns into a 404.
inline std::string readPage(const std::string& name) {
  std::ifstream f(std::string(PONTIS_SOURCE_DIR) + "/tests/browser/pages/" + name + ".html");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The search resumes just past each replacement, so a replacement that contains `what` is not
// scanned again. For example, replacing "{{N}}" with "7" in "a{{N}}b{{N}}" gives "a7b7".
inline void replaceAll(std::string& s, const std::string& what, const std::string& with) {
  for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += with.size()) s.replace(at, what.size(), with);
}

class FixtureServer {
 public:
  // The handler captures this, so the server must be stopped before the object goes away. If start
  // fails, server_ stays null and ok() reports false.
  FixtureServer() {
    net::LoopbackServer::Handlers h;
    h.http = [this](const net::HttpRequest& req) { return answer(req); };
    h.maxConnections = 64;
    h.requestTimeout = 60s;
    auto s = net::LoopbackServer::start(std::move(h));
    if (s) server_ = std::move(*s);
  }
  ~FixtureServer() {
    // Fired before stop so that any request parked in /hang returns at once instead of waiting out
    // its 60-second limit.
    release_.fire();
    if (server_) server_->stop();
  }
  bool ok() const { return server_ != nullptr; }
  // url, otherSite and port all dereference server_, so they need ok() to be true.
  std::string url(const std::string& path) const { return server_->url() + path; }
  // The same server under another site name: another renderer process.
  std::string otherSite() const { return "http://localhost:" + std::to_string(server_->port()); }
  uint16_t port() const { return server_->port(); }
  int hangs() const { return hangs_.load(); }

 private:
  // Splits the target at its first '?'. For example, "/lists?n=3" gives path "/lists" and query
  // "n=3", so {{N}} becomes "3". When the query does not start with "n=", {{N}} becomes empty.
  net::HttpResponse answer(const net::HttpRequest& req) {
    std::string path = req.target.substr(0, req.target.find('?'));
    const std::string query =
        req.target.find('?') == std::string::npos ? "" : req.target.substr(req.target.find('?') + 1);
    // A /hang request is counted, then blocks until the server is destroyed or 60 seconds pass,
    // and is answered 204 with no body.
    if (path == "/hang") {
      ++hangs_;
      core::waitFirst({&release_}, 60s);
      return {.status = 204};
    }
    if (path == "/favicon.ico") return {.status = 404};
    std::string name = path.substr(1);
    // A bare "/" serves the actions page.
    if (name.empty()) name = "actions";
    std::string body = readPage(name);
    if (body.empty()) return {.status = 404, .body = "not found"};
    replaceAll(body, "{{OTHER}}", otherSite());
    // {{LONG}} expands to 394 characters: 380 'x' followed by " and then some".
    replaceAll(body, "{{LONG}}", std::string(380, 'x') + " and then some");
    replaceAll(body, "{{N}}", query.starts_with("n=") ? query.substr(2) : "");
    return {.status = 200, .contentType = "text/html; charset=utf-8", .body = body};
  }

  std::unique_ptr<net::LoopbackServer> server_;
  core::OneShot release_;
  // Atomic because handler threads increment it while the test reads it through hangs().
  std::atomic<int> hangs_{0};
};

class ChromiumTest : public ::testing::Test {
 protected:
  // The server is checked before the browser is looked for. A browser that is found but fails to
  // launch fails the test with the launch error.
  void SetUp() override {
    PONTIS_REQUIRE(server_.ok(), "a loopback HTTP server");
    auto install = detectBrowser();
    PONTIS_REQUIRE(install.has_value(), "Chromium on the search path and an X display");
    auto proc = launchBrowser(ctx_, *install);
    ASSERT_TRUE(proc) << proc.error().message();
    proc_ = *proc;
  }
  void TearDown() override {
    if (proc_) proc_->kill();
  }

  // The current tab after navigating it to `path` and letting it settle.
  std::shared_ptr<BrowserTab> open(const std::string& path) {
    // A failed tab lookup records a failure and returns nullptr, which callers assert on.
    auto tab = proc_->currentTab(ctx_, true);
    EXPECT_TRUE(tab) << (tab ? "" : tab.error().message());
    if (!tab) return nullptr;
    // The mark is taken before navigating, so settle is handed a point that precedes the
    // navigation.
    const auto marked = (*tab)->mark();
    auto err = (*tab)->navigate(ctx_, server_.url(path));
    // Only an empty error text counts as a good navigation. Even when it is not empty, the tab is
    // still settled and returned.
    EXPECT_TRUE(err && err->empty()) << (err ? *err : err.error().message());
    (*tab)->settle(ctx_, marked, true);
    return *tab;
  }

  core::Context ctx_;
  // gtest builds a new fixture for each test, so each test has its own server and port.
  FixtureServer server_;
  std::shared_ptr<BrowserProc> proc_;
};

}  // namespace pontis::browser::testing
