// The session against a scripted relay: authentication outcomes, the events a
// viewer sends and what the worker answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <future>
#include <thread>

#include "crypto/base64.hpp"
#include "mq/fake_mq_server.hpp"
#include "support/platform/fake_os_layer.hpp"
#include "worker/autonomous_feature.hpp"
#include "worker/fake_pacing.hpp"
#include "worker/session.hpp"

namespace pontis::worker {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the session asked of the desktop: input only, capture calls left out.
std::vector<std::string> inputCalls(const platform::FakeOsLayer& os) {
  std::vector<std::string> out;
  for (auto& c : os.calls()) {
    if (c.starts_with("mouse") || c.starts_with("key") || c.starts_with("scroll")) out.push_back(c);
  }
  return out;
}

// The width of the JPEG in a relay frame message, 0 when there is none.
int frameWidth(const std::string& msg) {
  const std::string tag = R"("frame":")";
  const size_t at = msg.find(tag);
  if (at == std::string::npos) return 0;
  const size_t from = at + tag.size();
  auto jpeg = crypto::base64Decode(std::string_view(msg).substr(from, msg.find('"', from) - from));
  if (!jpeg) return 0;
  for (size_t i = 2; i + 8 < jpeg->size(); i++) {
    if (uint8_t((*jpeg)[i]) == 0xff && uint8_t((*jpeg)[i + 1]) == 0xc0) {
      return uint8_t((*jpeg)[i + 7]) << 8 | uint8_t((*jpeg)[i + 8]);
    }
  }
  return 0;
}

struct SessionRunTest : ::testing::Test {
  mq::testing::FakeMqServer srv;
  std::shared_ptr<platform::FakeOsLayer> os = std::make_shared<platform::FakeOsLayer>();
  std::shared_ptr<core::MemorySink> sink = std::make_shared<core::MemorySink>();
  SessionEnv env;
  SessionPlugins plugins;
  Opts opts;
  std::pair<core::Context, core::CancelFn> ctx = core::withCancel(core::Context::background());
  std::future<core::Status> result;

  void SetUp() override {
    os->monitors = {{0, 0, 1920, 1080, true}, {1440, 0, 1440, 900, false}};
    // The layer vouches for an unchanged screen: a frame is encoded only when
    // what is asked of it changes.
    os->unchanged = true;
    env.desktop = std::make_shared<platform::Desktop>(os);
    env.authTimeout = 300ms;
    opts.mqServer = srv.url();
    opts.sessionId = "s1";
    opts.ticket = "T1";
    opts.fps = 30;
    opts.log = core::Logger(std::make_shared<core::TextHandler>(sink, core::Level::kDebug));
  }
  void TearDown() override {
    ctx.second();
    if (result.valid()) result.wait();
  }
  void start() {
    result = std::async(std::launch::async, [this] { return worker::run(ctx.first, opts, env, plugins); });
  }
  core::Status finish(core::Duration limit = 10s) {
    if (result.wait_for(limit) != std::future_status::ready) return core::fail("Run did not return");
    return result.get();
  }
  // Skips frames and other traffic until a message starting with `prefix`.
  std::string expect(const std::string& prefix) {
    for (int i = 0; i < 2000; ++i) {
      auto m = srv.next(3s);
      if (m.empty()) break;
      if (m.starts_with(prefix)) return m;
    }
    ADD_FAILURE() << "no message starting with " << prefix;
    return {};
  }
  void authenticate() {
    expect("40/remote,");
    EXPECT_EQ(expect("42/remote,[\"auth\""), R"(42/remote,["auth",{"ticket":"T1","role":"agent","session_id":"s1"}])");
    srv.send(R"(42/remote,["auth_ok",{}])");
    EXPECT_EQ(expect("42/remote,[\"worker.ready\""), R"(42/remote,["worker.ready",{"session_id":"s1"}])");
  }
  void waitInjected(size_t n) {
    for (int i = 0; i < 300 && inputCalls(*os).size() < n; ++i) std::this_thread::sleep_for(10ms);
  }
};

TEST_F(SessionRunTest, RejectedTicket) {
  start();
  expect("42/remote,[\"auth\"");
  srv.send(R"(42/remote,["auth_error",{"message":"expired"}])");
  auto st = finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "remote auth rejected: expired");
  EXPECT_EQ(sink->linesWithMsg("remote session summary").size(), 1u);
}

TEST_F(SessionRunTest, NoAnswerTimesOut) {
  start();
  auto st = finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "remote auth timeout");
}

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

  srv.send(R"(42/remote,["viewer.hello",{"session_id":"s1","cursor_echo":true,"binary_frames":true}])");
  EXPECT_EQ(expect("42/remote,[\"cursor.echo\""), R"(42/remote,["cursor.echo",{"enabled":true,"session_id":"s1"}])");
  EXPECT_EQ(expect("451-/remote,"), R"(451-/remote,["frame",{"_placeholder":true,"num":0}])");
  EXPECT_THAT(expect("B:"), StartsWith(std::string("B:\x54\x01", 4)));

  // Undecodable arguments are dropped; the rest reach the injector in order.
  srv.send(R"(42/remote,["input.mouse","not a record"])");
  srv.send(R"(42/remote,["input.mouse",{"x":960,"y":540,"monitor":1,"frame_w":1920,"type":"click"}])");
  srv.send(R"(42/remote,["input.keyboard",{"key":"A","type":"press"}])");
  srv.send(
      R"(42/remote,["input.mouse",{"x":-99999999999999,"y":99999999999999999,"type":"move","delta":-9999999999}])");
  waitInjected(5);
  EXPECT_THAT(inputCalls(*os),
              ::testing::ElementsAre("mouse 2160 405 left down", "mouse 2160 405 left up", "key 0x41 down",
                                     "key 0x41 up", "mouse -2147483648 2147483647 left move"));

  srv.send(R"(42/remote,["remote.setmonitor",{"session_id":"s1","monitor":7}])");
  srv.send(R"(42/remote,["remote.setmonitor",{"session_id":"s1","monitor":1}])");
  for (int i = 0; i < 300 && os->lastPicked() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(os->lastPicked(), 1);

  srv.send(R"(42/remote,["input.sas",{"session_id":"s1"}])");
  EXPECT_EQ(expect("42/remote,[\"sas_error\""),
            R"(42/remote,["sas_error",{"message":"SendSAS not supported on this platform","session_id":"s1"}])");

  srv.drop();
  auto st = finish();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("connection ended: "));
  auto summary = sink->linesWithMsg("remote session summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_THAT(summary[0], HasSubstr("session=s1 browser_actions=0 commands=0 mouse_events=2 key_events=1"));
}

TEST_F(SessionRunTest, OutlandishWidthsNeverBreakTheCapture) {
  opts.maxWidth = 1024;
  start();
  authenticate();
  // The width of the next frame on the relay.
  auto nextWidth = [&] { return frameWidth(expect("42/remote,[\"frame\"")); };
  EXPECT_EQ(nextWidth(), 1024);
  srv.send(R"(42/remote,["remote.setmaxwidth",{"session_id":"s1","max_width":100}])");
  int w = 0;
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

TEST_F(SessionRunTest, AutonomousSessionFeedsTheAssistant) {
  opts.mode = "autonomous";
  opts.webRtc = true;
  std::promise<std::string> control;
  std::atomic<bool> sawFrame{false};
  plugins.features.push_back(autonomousFeature([&](const core::Context& c, const Opts& o, const AutonomousIo& io) {
    EXPECT_EQ(o.sessionId, "s1");
    for (int i = 0; i < 300 && !io.frames->get().first; ++i) std::this_thread::sleep_for(10ms);
    sawFrame = io.frames->get().first.has_value();
    InputEvent ev;
    ev.kind = InputKind::kKey;
    ev.key.key = "enter";
    io.sendInput(ev);
    mq::AiStep step;
    step.description = "pressed enter";
    step.seq = 7;
    (void)io.emitStep(step);
    auto r = io.control->recv(c, 5s);
    control.set_value(r ? *r.value : "");
  }));
  start();
  expect("42/remote,[\"auth\"");
  srv.send(R"(42/remote,["auth_ok",{}])");
  // No worker.ready in this mode; the assistant's step report follows.
  auto step = expect("42/remote,[\"");
  while (step.starts_with("42/remote,[\"frame\"")) step = expect("42/remote,[\"");
  EXPECT_EQ(step, R"(42/remote,["ai.step",{"session_id":"s1","seq":0,"description":"pressed enter"}])");
  srv.send(R"(42/remote,["viewer.hello",{"session_id":"s1","cursor_echo":true}])");
  srv.send(R"(42/remote,["rtc.ready",{}])");
  srv.send(R"(42/remote,["remote.control",{"session_id":"s1","action":""}])");
  srv.send(R"(42/remote,["remote.control",{"session_id":"s1","action":"pause"}])");
  auto f = control.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "pause");
  EXPECT_TRUE(sawFrame);
  waitInjected(2);
  EXPECT_THAT(inputCalls(*os), ::testing::ElementsAre("key 0xff0d down", "key 0xff0d up"));
  ctx.second();
  EXPECT_TRUE(finish());
  EXPECT_TRUE(sink->linesWithMsg("cursor local echo enabled").empty());
  EXPECT_TRUE(sink->linesWithMsg("webrtc peer created on viewer rtc.ready").empty());
}

// A feature that shows each step of the seam: its event, its task, its
// capability member and its own announcement, and its stop.
class ProbeFeature : public SessionFeature {
 public:
  std::atomic<int> pings{0}, started{0}, stopped{0}, taskEnded{0};
  std::string member;

  explicit ProbeFeature(std::string m) : member(std::move(m)) {}
  void registerEvents(FeatureHost& host) override {
    host.on("probe.ping", [this](std::string_view) { pings++; });
  }
  void start(FeatureHost& host) override {
    started++;
    host.spawn([this](const core::Context& c) {
      c.sleepFor(1h);
      taskEnded++;
    });
  }
  void addCapabilities(Capabilities& caps) const override { caps.set(member, "true"); }
  void announce(FeatureHost& host, const Capabilities& caps) override {
    if (member != "probe") return;  // only the first one owns the announcement
    std::string body = R"({"session_id":")" + host.opts().sessionId + "\"";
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
  EXPECT_EQ(owner->stopped, 1);
  EXPECT_EQ(other->stopped, 1);
}

}  // namespace
}  // namespace pontis::worker
