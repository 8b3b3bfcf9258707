// The session against a scripted relay: authentication outcomes, the events a
// viewer sends and what the worker answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <future>
#include <thread>

#include "support/feature/test_feature.hpp"
#include "worker/fake_pacing.hpp"
#include "worker/session_fixture.hpp"

namespace pontis::worker {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A rejected ticket ends the run with the relay's message behind a fixed prefix, and the summary
// line is still logged exactly once.
TEST_F(SessionRunTest, RejectedTicket) {
  start();
  expect("42/remote,[\"auth\"");
  srv.send(R"(42/remote,["auth_error",{"message":"expired"}])");
  auto st = finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "remote auth rejected: expired");
  EXPECT_EQ(sink->linesWithMsg("remote session summary").size(), 1u);
}

// With no auth reply within env.authTimeout, which the fixture sets to 300ms, the run fails with
// "remote auth timeout".
TEST_F(SessionRunTest, NoAnswerTimesOut) {
  start();
  auto st = finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "remote auth timeout");
}

// The fake server is stopped and the URL points at port 1 on loopback, so the connection fails
// before authentication. Only the message prefix is checked, because the rest comes from the
// transport.
TEST_F(SessionRunTest, UnreachableServer) {
  srv.stop();
  opts.mqServer = "http://127.0.0.1:1";
  start();
  auto st = finish();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("connect /remote: "));
}

TEST_F(SessionRunTest, ViewerEventsAndTheConnectionEnding) {
  start();
  authenticate();
  EXPECT_THAT(expect("42/remote,[\"frame\""), StartsWith(R"(42/remote,["frame",{"session_id":"s1","frame":")"));

  // A hello asking for binary frames switches frames to a "451-" placeholder header followed by a
  // "B:" payload. cursor_echo is confirmed back first.
  srv.send(R"(42/remote,["viewer.hello",{"session_id":"s1","cursor_echo":true,"binary_frames":true}])");
  EXPECT_EQ(expect("42/remote,[\"cursor.echo\""), R"(42/remote,["cursor.echo",{"enabled":true,"session_id":"s1"}])");
  EXPECT_EQ(expect("451-/remote,"), R"(451-/remote,["frame",{"_placeholder":true,"num":0}])");
  EXPECT_THAT(expect("B:"), StartsWith(std::string("B:\x54\x01", 4)));

  // Undecodable arguments are dropped; the rest reach the injector in order.
  srv.send(R"(42/remote,["input.mouse","not a record"])");
  // Monitor 1 starts at x=1440 and is 1440 wide. x=960 in a 1920-wide frame therefore scales by
  // 1440/1920 to 720 and is shifted to 2160, and y=540 scales to 405. A click becomes a down and
  // an up.
  srv.send(R"(42/remote,["input.mouse",{"x":960,"y":540,"monitor":1,"frame_w":1920,"type":"click"}])");
  srv.send(R"(42/remote,["input.keyboard",{"key":"A","type":"press"}])");
  // Coordinates beyond the int range saturate to INT_MIN or INT_MAX rather than wrapping. The
  // summary later counts two mouse events, this move and the click, because the undecodable record
  // is dropped.
  srv.send(
      R"(42/remote,["input.mouse",{"x":-99999999999999,"y":99999999999999999,"type":"move","delta":-9999999999}])");
  waitInjected(5);
  EXPECT_THAT(inputCalls(*os),
              ::testing::ElementsAre("mouse 2160 405 left down", "mouse 2160 405 left up", "key 0x41 down",
                                     "key 0x41 up", "mouse -2147483648 2147483647 left move"));

  // Monitor 7 does not exist. The test waits until the last pick lands on monitor 1.
  srv.send(R"(42/remote,["remote.setmonitor",{"session_id":"s1","monitor":7}])");
  srv.send(R"(42/remote,["remote.setmonitor",{"session_id":"s1","monitor":1}])");
  for (int i = 0; i < 300 && os->lastPicked() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(os->lastPicked(), 1);

  // The fake desktop cannot send SAS, so the viewer receives a sas_error carrying the failure
  // message.
  srv.send(R"(42/remote,["input.sas",{"session_id":"s1"}])");
  EXPECT_EQ(expect("42/remote,[\"sas_error\""),
            R"(42/remote,["sas_error",{"message":"SendSAS not supported on this platform","session_id":"s1"}])");

  // A dropped connection after authentication ends the run with an error, unlike cancellation,
  // which ends it normally.
  srv.drop();
  auto st = finish();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("connection ended: "));
  auto summary = sink->linesWithMsg("remote session summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_THAT(summary[0], HasSubstr("session=s1 browser_actions=0 commands=0 mouse_events=2 key_events=1"));
}

TEST_F(SessionRunTest, OutlandishWidthsNeverBreakTheCapture) {
  // A maxWidth of 1024 caps the 1920-wide primary display, so the first frame is 1024 wide.
  opts.maxWidth = 1024;
  start();
  authenticate();
  // The width of the next frame on the relay.
  auto nextWidth = [&] { return frameWidth(expect("42/remote,[\"frame\"")); };
  EXPECT_EQ(nextWidth(), 1024);
  srv.send(R"(42/remote,["remote.setmaxwidth",{"session_id":"s1","max_width":100}])");
  int w = 0;
  // Frames already in flight may still carry the old width, so up to 50 frames are read until the
  // new width shows.
  for (int i = 0; i < 50 && w != 100; ++i) w = nextWidth();
  EXPECT_EQ(w, 100);
  // Past the display's width and below zero both mean the whole width.
  srv.send(R"(42/remote,["remote.setmaxwidth",{"session_id":"s1","max_width":1000000000000000}])");
  for (int i = 0; i < 50 && w != 1920; ++i) w = nextWidth();
  EXPECT_EQ(w, 1920);
  srv.send(R"(42/remote,["remote.setmaxwidth",{"session_id":"s1","max_width":100}])");
  for (int i = 0; i < 50 && w != 100; ++i) w = nextWidth();
  srv.send(R"(42/remote,["remote.setmaxwidth",{"session_id":"s1","max_width":-20}])");
  for (int i = 0; i < 50 && w != 1920; ++i) w = nextWidth();
  EXPECT_EQ(w, 1920);
  // The five "remote resolution set" lines are the four numeric requests plus auto. The string
  // width adds no line, and the width stays at 1920.
  srv.send(R"(42/remote,["remote.setmaxwidth",{"session_id":"s1","max_width":"wide"}])");
  srv.send(R"(42/remote,["remote.setmaxwidth",{"session_id":"s1","auto":true}])");
  for (int i = 0; i < 300 && sink->linesWithMsg("remote resolution set").size() < 5; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(nextWidth(), 1920);
  EXPECT_EQ(sink->linesWithMsg("remote resolution set").size(), 5u);
  ctx.second();
  EXPECT_TRUE(finish());
}

// Cancelling the context after authentication makes run return success.
TEST_F(SessionRunTest, CancelledAfterAuthenticationIsANormalEnd) {
  start();
  authenticate();
  ctx.second();
  EXPECT_TRUE(finish());
}

TEST_F(SessionRunTest, OnePeerPerSessionInThePeerSlot) {
  auto peer = std::make_shared<testing::FakePeer>();
  std::atomic<int> made{0};
  opts.webRtc = true;
  // A small screen that changes every tick, so frames keep coming cheaply.
  os->monitors = {{0, 0, 320, 180, true}};
  os->unchanged = false;
  os->animate = true;
  // Counts how many times newPeer is called and hands back the same fake peer each time, so the
  // test can check that only one is made.
  plugins.peers.newPeer = [&](PeerParams p) -> core::Result<std::shared_ptr<PeerLink>> {
    ++made;
    EXPECT_EQ(p.sessionId, "s1");
    EXPECT_EQ(p.iceServers.size(), 1u);  // the default STUN server
    return std::static_pointer_cast<PeerLink>(peer);
  };
  start();
  authenticate();
  srv.send(R"(42/remote,["rtc.ready",{}])");
  for (int i = 0; i < 1000 && sink->linesWithMsg("webrtc peer created on viewer rtc.ready").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(sink->linesWithMsg("webrtc peer created on viewer rtc.ready").empty());
  // A second rtc.ready must not create another peer. The answer's SDP reaches the existing peer,
  // and the bad candidate logs exactly one ICE failure.
  srv.send(R"(42/remote,["rtc.ready",{}])");
  srv.send(R"(42/remote,["rtc.answer",{"session_id":"s1","sdp":"v=0"}])");
  srv.send(R"(42/remote,["rtc.ice",{"session_id":"s1","candidate":"bad"}])");
  for (int i = 0; i < 1000 && sink->linesWithMsg("webrtc handle ice failed").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(made, 1);
  EXPECT_THAT(peer->answers, ::testing::ElementsAre("v=0"));
  EXPECT_EQ(sink->linesWithMsg("webrtc handle ice failed").size(), 1u) << ::testing::PrintToString(sink->lines());
  // Frames now go to the open peer.
  for (int i = 0; i < 1000 && peer->sent.empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(peer->sent.empty());
  ctx.second();
  EXPECT_TRUE(finish());
  EXPECT_FALSE(peer->open());  // closed on the way out
}

// A feature that shows each step of the seam: its event, its task, its
// capability member and its own announcement, and its stop.
class ProbeFeature : public feature::SessionFeature {
 public:
  // The counters are atomic because the session's threads update them while the test thread reads
  // them.
  std::atomic<int> pings{0}, started{0}, stopped{0}, taskEnded{0};
  std::string member;

  explicit ProbeFeature(std::string m) : member(std::move(m)) {}
  std::string_view name() const override { return member; }
  void registerEvents(feature::FeatureHost& host) override {
    if (member != "probe") return;  // one handler per event
    (void)host.on("probe.ping", [this](std::string_view) { pings++; });
  }
  void start(feature::FeatureHost& host) override {
    started++;
    // The task sleeps on its context for an hour, so taskEnded rises only if the session cancels
    // that context on its way out.
    host.spawn([this](const core::Context& c) {
      c.sleepFor(1h);
      taskEnded++;
    });
  }
  void addCapabilities(feature::Capabilities& caps) const override { caps.set(member, "true"); }
  // Only "probe" owns the announcement. Its body carries the session id plus every member the
  // features added, which here is both "probe" and "browser".
  bool ownsAnnouncement() const override { return member == "probe"; }
  void announce(feature::FeatureHost& host, const feature::Capabilities& caps) override {
    std::string body = R"({"session_id":")" + host.sessionId() + "\"";
    for (const auto& [name, raw] : caps.members()) body += ",\"" + name + "\":" + raw;
    (void)host.emitJson("probe.caps", body + "}");
  }
  void stop() override { stopped++; }
};

TEST_F(SessionRunTest, FeaturesPlugInThroughTheSeam) {
  auto owner = std::make_shared<ProbeFeature>("probe");
  auto other = std::make_shared<ProbeFeature>("browser");
  plugins.features = {owner, other};
  start();
  expect("42/remote,[\"auth\"");
  srv.send(R"(42/remote,["probe.ping",{}])");  // before authentication: handlers are already there
  for (int i = 0; i < 300 && owner->pings < 1; ++i) std::this_thread::sleep_for(10ms);
  // Handlers work before authentication, but start is not called until auth_ok arrives.
  EXPECT_EQ(owner->started, 0);
  srv.send(R"(42/remote,["auth_ok",{}])");
  const std::string caps = R"(42/remote,["probe.caps",{"session_id":"s1","probe":true,"browser":true}])";
  EXPECT_EQ(expect("42/remote,[\"probe.caps\""), caps);  // once authenticated
  srv.send(R"(42/remote,["viewer.hello",{"session_id":"s1"}])");
  EXPECT_EQ(expect("42/remote,[\"probe.caps\""), caps);  // and on every hello
  srv.send(R"(42/remote,["probe.ping",{}])");
  for (int i = 0; i < 300 && owner->pings < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(owner->pings, 2);
  EXPECT_EQ(owner->started, 1);
  EXPECT_EQ(other->started, 1);
  EXPECT_EQ(owner->stopped, 0);
  ctx.second();
  EXPECT_TRUE(finish());
  // The session ended the features' tasks before stopping them.
  EXPECT_EQ(owner->taskEnded, 1);
  EXPECT_EQ(other->taskEnded, 1);
  // After the run returns, each feature's task has ended and stop has been called exactly once.
  EXPECT_EQ(owner->stopped, 1);
  EXPECT_EQ(other->stopped, 1);
}

}  // namespace
}  // namespace pontis::worker
