// The session against a scripted relay: authentication outcomes, the events a
// viewer sends and what the worker answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <future>
#include <thread>

#include "mq/fake_mq_server.hpp"
#include "worker/fake_pacing.hpp"
#include "worker/session.hpp"

namespace pontis::worker {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class RecordingInjector : public Injector {
 public:
  core::Status injectMouse(const platform::MouseEvent& ev) override {
    push("mouse " + ev.Type + " " + std::to_string(ev.X) + "," + std::to_string(ev.Y));
    return {};
  }
  core::Status injectKey(const platform::KeyEvent& ev) override {
    push("key " + ev.Key + " " + ev.Type);
    return {};
  }
  core::Status sendSAS() override { return core::fail("SendSAS not supported on this platform"); }
  void ReleaseKeys() override {}
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void push(std::string s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
};

struct SessionRunTest : ::testing::Test {
  mq::testing::FakeMQServer srv;
  std::shared_ptr<RecordingInjector> inj = std::make_shared<RecordingInjector>();
  std::shared_ptr<core::MemorySink> sink = std::make_shared<core::MemorySink>();
  std::atomic<int> captures{0};
  std::atomic<int> lastDisplay{-1};
  std::atomic<int> lastWidth{-1};
  SessionEnv env;
  Opts opts;
  std::pair<core::Context, core::CancelFn> ctx = core::with_cancel(core::Context::background());
  std::future<core::Status> result;

  void SetUp() override {
    env.displays = [] {
      return std::vector<platform::Display>{{0, "Display 1 (1920×1080)", 0, 0, 1920, 1080, true},
                                            {1, "Display 2 (1440×900)", 1440, 0, 1440, 900, false}};
    };
    env.capture = [this](int, int display, int width, bool, CapturedFrame& f) -> core::Status {
      lastDisplay = display;
      lastWidth = width;
      f.jpeg = "jpeg#" + std::to_string(captures++);
      return {};
    };
    env.injector = inj;
    env.authTimeout = 300ms;
    opts.MQServer = srv.url();
    opts.SessionID = "s1";
    opts.Ticket = "T1";
    opts.FPS = 30;
    opts.Log = core::Logger(std::make_shared<core::TextHandler>(sink, core::Level::kDebug));
  }
  void TearDown() override {
    ctx.second();
    if (result.valid()) result.wait();
  }
  void start() {
    result = std::async(std::launch::async, [this] { return worker::Run(ctx.first, opts, env); });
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
    for (int i = 0; i < 300 && inj->seen().size() < n; ++i) std::this_thread::sleep_for(10ms);
  }
};

TEST_F(SessionRunTest, RejectedTicket) {
  start();
  expect("42/remote,[\"auth\"");
  srv.send(R"(42/remote,["auth_error",{"message":"expired"}])");
  auto st = finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "remote auth rejected: expired");
  EXPECT_EQ(sink->lines_with_msg("remote session summary").size(), 1u);
}

TEST_F(SessionRunTest, NoAnswerTimesOut) {
  start();
  auto st = finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "remote auth timeout");
}

TEST_F(SessionRunTest, UnreachableServer) {
  srv.stop();
  opts.MQServer = "http://127.0.0.1:1";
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
  srv.send(R"(42/remote,["input.mouse",{"x":-99999999999999,"y":99999999999999999,"type":"move","delta":-9999999999}])");
  waitInjected(3);
  EXPECT_THAT(inj->seen(),
              ::testing::ElementsAre("mouse click 2160,405", "key A press", "mouse move -2147483648,2147483647"));

  srv.send(R"(42/remote,["remote.setmonitor",{"session_id":"s1","monitor":7}])");
  srv.send(R"(42/remote,["remote.setmonitor",{"session_id":"s1","monitor":1}])");
  for (int i = 0; i < 300 && lastDisplay != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lastDisplay, 1);

  srv.send(R"(42/remote,["input.sas",{"session_id":"s1"}])");
  EXPECT_EQ(expect("42/remote,[\"sas_error\""),
            R"(42/remote,["sas_error",{"message":"SendSAS not supported on this platform","session_id":"s1"}])");

  srv.drop();
  auto st = finish();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("connection ended: "));
  auto summary = sink->lines_with_msg("remote session summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_THAT(summary[0], HasSubstr("session=s1 browser_actions=0 commands=0 mouse_events=2 key_events=1"));
}

TEST_F(SessionRunTest, OutlandishWidthsNeverBreakTheCapture) {
  opts.MaxWidth = 1024;
  start();
  authenticate();
  auto widthBecomes = [&](int want) {
    for (int i = 0; i < 300 && lastWidth != want; ++i) std::this_thread::sleep_for(10ms);
    return lastWidth.load();
  };
  EXPECT_EQ(widthBecomes(1024), 1024);
  srv.send(R"(42/remote,["remote.setmaxwidth",{"session_id":"s1","max_width":1000000000000000}])");
  EXPECT_EQ(widthBecomes(INT_MAX), INT_MAX);
  srv.send(R"(42/remote,["remote.setmaxwidth",{"session_id":"s1","max_width":-20}])");
  EXPECT_EQ(widthBecomes(0), 0);
  srv.send(R"(42/remote,["remote.setmaxwidth",{"session_id":"s1","max_width":"wide"}])");
  srv.send(R"(42/remote,["remote.setmaxwidth",{"session_id":"s1","auto":true}])");
  EXPECT_EQ(widthBecomes(1920), 1920);
  EXPECT_EQ(sink->lines_with_msg("remote resolution set").size(), 3u);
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
  opts.WebRTC = true;
  opts.Peers.NewPeer = [&](PeerParams p) -> core::Result<std::shared_ptr<PeerLink>> {
    ++made;
    EXPECT_EQ(p.sessionID, "s1");
    EXPECT_EQ(p.iceServers.size(), 1u);  // the default STUN server
    return std::static_pointer_cast<PeerLink>(peer);
  };
  start();
  authenticate();
  srv.send(R"(42/remote,["rtc.ready",{}])");
  for (int i = 0; i < 300 && sink->lines_with_msg("webrtc peer created on viewer rtc.ready").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  srv.send(R"(42/remote,["rtc.ready",{}])");
  srv.send(R"(42/remote,["rtc.answer",{"session_id":"s1","sdp":"v=0"}])");
  srv.send(R"(42/remote,["rtc.ice",{"session_id":"s1","candidate":"bad"}])");
  for (int i = 0; i < 300 && sink->lines_with_msg("webrtc handle ice failed").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(made, 1);
  EXPECT_THAT(peer->answers, ::testing::ElementsAre("v=0"));
  EXPECT_EQ(sink->lines_with_msg("webrtc handle ice failed").size(), 1u) << ::testing::PrintToString(sink->lines());
  // Frames now go to the open peer.
  for (int i = 0; i < 300 && peer->sent.empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(peer->sent.empty());
  ctx.second();
  EXPECT_TRUE(finish());
  EXPECT_FALSE(peer->Open());  // closed on the way out
}

TEST_F(SessionRunTest, AutonomousSessionFeedsTheAssistant) {
  opts.Mode = "autonomous";
  opts.WebRTC = true;
  std::promise<std::string> control;
  std::atomic<bool> sawFrame{false};
  opts.RunAILoop = [&](const core::Context& c, const Opts& o, const AutonomousIO& io) {
    EXPECT_EQ(o.SessionID, "s1");
    for (int i = 0; i < 300 && !io.frames->get().first; ++i) std::this_thread::sleep_for(10ms);
    sawFrame = io.frames->get().first.has_value();
    inputEvent ev;
    ev.kind = inputKind::kKey;
    ev.key.Key = "enter";
    io.sendInput(ev);
    mq::AiStep step;
    step.Description = "pressed enter";
    step.Seq = 7;
    (void)io.emitStep(step);
    auto r = io.control->recv(c, 5s);
    control.set_value(r ? *r.value : "");
  };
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
  waitInjected(1);
  EXPECT_THAT(inj->seen(), ::testing::ElementsAre("key enter "));
  ctx.second();
  EXPECT_TRUE(finish());
  EXPECT_TRUE(sink->lines_with_msg("cursor local echo enabled").empty());
  EXPECT_TRUE(sink->lines_with_msg("webrtc peer created on viewer rtc.ready").empty());
}

}  // namespace
}  // namespace pontis::worker
