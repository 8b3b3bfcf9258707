// The browser feature on a recording session host: its event, its member of
// the announcement, the counter, the log lines and the result.
#include <gtest/gtest.h>

#include <map>

#include "browser/browser_feature.hpp"
#include "core/json.hpp"
#include "exec/exec_feature.hpp"

namespace pontis::browser {
namespace {

// A FeatureHost fake that records registered handlers, emitted events, counters, viewer touches
// and announcements in public members. It runs spawned work immediately and logs at debug level
// into a MemorySink the test can search.
class RecordingHost : public feature::FeatureHost {
 public:
  RecordingHost() : log_(std::make_shared<core::TextHandler>(sink, core::Level::kDebug)) {}
  const std::string& sessionId() const override { return sid_; }
  const core::Logger& log() const override { return log_; }
  core::Status on(std::string_view event, std::function<void(std::string_view)> handler) override {
    handlers[std::string(event)] = std::move(handler);
    return core::ok();
  }
  core::Status emitJson(std::string_view event, const std::string& json) override {
    emitted.emplace_back(std::string(event), json);
    return core::ok();
  }
  // spawn runs fn at once on a background context, so work a handler starts has finished and
  // emitted before the handler returns.
  void spawn(std::function<void(const core::Context&)> fn) override { fn(core::Context::background()); }
  void enqueueInput(feature::InputEvent) override {}
  const feature::InputQueue& inputQueue() const override { return queue_; }
  void touchViewer() override { ++touches; }
  void count(feature::SummaryCounter c) override { ++counts[c]; }
  bool typeSecret(const core::Context&, std::string_view) override { return true; }
  feature::FrameHolder* frames() override { return nullptr; }
  feature::MonitorSel& monitor() override { return monitor_; }
  const std::vector<platform::Display>& displays() const override { return displays_; }
  void announceCapabilities() override { ++announcements; }

  std::shared_ptr<core::MemorySink> sink = std::make_shared<core::MemorySink>();
  std::map<std::string, std::function<void(std::string_view)>> handlers;
  std::vector<std::pair<std::string, std::string>> emitted;
  std::map<feature::SummaryCounter, int> counts;
  int touches = 0;
  int announcements = 0;

 private:
  std::string sid_ = "sess-9";
  core::Logger log_;
  feature::InputQueue queue_{4};
  feature::MonitorSel monitor_{0};
  std::vector<platform::Display> displays_;
};

// A launcher that always fails, so a run gets as far as starting a browser and then reports that
// it could not.
core::Result<std::shared_ptr<BrowserProc>> noLaunch(const core::Context&, const BrowserInstall&) {
  return core::fail("no browser here");
}

TEST(BrowserFeature, ServesBrowserRunBesideTheCommandRunner) {
  RecordingHost host;
  auto exec = exec::execFeature(exec::ExecHost{.askSession = [](const core::Context&) { return true; }});
  // The browser feature is built on the exec feature, a browser install given as a path and a
  // name, and the failing launcher.
  auto browser = browserFeature(exec, {"/usr/bin/chromium", "chromium"}, noLaunch);
  exec->registerEvents(host);
  browser->registerEvents(host);
  ASSERT_TRUE(host.handlers.contains("browser.run"));

  feature::Capabilities caps;
  browser->addCapabilities(caps);
  ASSERT_TRUE(caps.get("browser"));
  EXPECT_EQ(*caps.get("browser"), R"({"name":"chromium"})");
  // The browser capability is not emitted on its own: exec announces a single exec.caps event with
  // the browser member nested inside.
  exec->announce(host, caps);
  ASSERT_EQ(host.emitted.size(), 1u);
  EXPECT_EQ(host.emitted[0].first, "exec.caps");
  EXPECT_NE(host.emitted[0].second.find(R"("browser":{"name":"chromium"})"), std::string::npos);
  host.emitted.clear();

  // Undecodable: ignored, not counted.
  host.handlers["browser.run"]("[1,2]");
  // A body that is a JSON array cannot be decoded, and produces no result event and no count.
  EXPECT_TRUE(host.emitted.empty());
  EXPECT_EQ(host.counts[feature::SummaryCounter::kBrowserActions], 0);

  host.handlers["browser.run"](
      R"({"session_id":"x","id":"r1","action":"navigate","url":"http://127.0.0.1:9/?password=hunter22","text":"plain"})");
  // The action is counted and the viewer touched even though the launch then fails.
  EXPECT_EQ(host.counts[feature::SummaryCounter::kBrowserActions], 1);
  EXPECT_EQ(host.touches, 1);
  ASSERT_EQ(host.emitted.size(), 1u);
  EXPECT_EQ(host.emitted[0].first, "browser.result");
  auto res = decodeBrowserResult(host.emitted[0].second);
  ASSERT_TRUE(res);
  // The result carries the host's session id, not the "x" sent in the request.
  EXPECT_EQ(res->sessionId, "sess-9");
  EXPECT_EQ(res->id, "r1");
  EXPECT_EQ(res->error, "could not start the browser");
  // The consent changed from "ask" to "granted": announced again.
  EXPECT_EQ(host.announcements, 1);

  const auto requested = host.sink->linesWithMsg("remote browser requested");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_NE(requested[0].find("session=sess-9"), std::string::npos) << requested[0];
  EXPECT_NE(requested[0].find("action=navigate"), std::string::npos) << requested[0];
  EXPECT_NE(requested[0].find("sealed=false"), std::string::npos) << requested[0];
  EXPECT_EQ(requested[0].find("hunter22"), std::string::npos) << requested[0];
  EXPECT_EQ(requested[0].find("plain"), std::string::npos) << requested[0];
  const auto finished = host.sink->linesWithMsg("remote browser finished");
  ASSERT_EQ(finished.size(), 1u);
  // "could not start the browser" is classed as rejected in the finished log line, the same class
  // the BrowserErrorClass table gives it.
  EXPECT_NE(finished[0].find("error=rejected"), std::string::npos) << finished[0];
  EXPECT_NE(finished[0].find("ok=false"), std::string::npos) << finished[0];

  // Nothing changed the consent this time: no announcement.
  host.handlers["browser.run"](R"({"id":"r2","action":"snapshot"})");
  EXPECT_EQ(host.announcements, 1);
  browser->stop();
  exec->stop();
}

TEST(BrowserFeature, WithoutACommandRunnerItOffersNothing) {
  RecordingHost host;
  // With a null command runner, no browser.run handler is registered and no browser capability is
  // added.
  auto browser = browserFeature(nullptr, {"/usr/bin/chromium", "chromium"}, noLaunch);
  browser->registerEvents(host);
  EXPECT_FALSE(host.handlers.contains("browser.run"));
  feature::Capabilities caps;
  browser->addCapabilities(caps);
  EXPECT_FALSE(caps.get("browser"));
}

}  // namespace
}  // namespace pontis::browser
