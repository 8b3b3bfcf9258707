/*
 * Checks runCaptureLoop against hand-driven fakes, along with the pure helpers frameQuality and
 * frameHash. The fixture's run() wires CaptureShared and CaptureEnv to lambdas that record each
 * capture's arguments, each sent event, each ticker period and each fast-scaling flag. Every
 * capture advances the fake clock by cost_, which makes the loop's time-based decisions repeat
 * exactly from run to run. These decisions are the resend interval, the width ladder, the stats
 * windows and the no-viewer timeout. Fixture fields keep their values across several run() calls
 * within one test, so later calls see an earlier call's state.
 */
#include "worker/capture_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "core/json.hpp"
#include "crypto/base64.hpp"
#include "worker/fake_pacing.hpp"

namespace pontis::worker {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakePeer;
using testing::FakeTicker;
using ::testing::HasSubstr;
using testing::SentEvent;

class CaptureLoopTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  ResSel res_{0};
  feature::MonitorSel mon_{0};
  feature::FrameHolder holder_;
  PeerSlot slot_;
  std::atomic<int64_t> lastViewer_{0};
  std::atomic<bool> cursor_{false}, binary_{false};
  std::shared_ptr<core::MemorySink> sink_ = std::make_shared<core::MemorySink>();

  // The screen: what each capture returns and how long it takes.
  std::string image_ = "static-image";
  bool changing_ = false;
  // Counts down by one per capture; while it is above 0, each capture fails with "no display".
  int failing_ = 0;  // captures still to fail
  std::chrono::milliseconds cost_ = 10ms;
  std::optional<std::string> emitError_;
  bool autonomous_ = false;
  bool displayInImage_ = true;
  std::function<void(size_t)> onCapture_;  // told the index of each capture

  std::vector<SentEvent> sent_;
  std::vector<std::tuple<int, int, int>> captures_;  // quality, display, width
  std::vector<core::Duration> periods_;
  std::vector<bool> fastFlags_;
  int serial_ = 0;

  void SetUp() override { viewerSeen(); }
  // The last-viewer time is stored as a nanosecond count of the fake clock, moved back by ago.
  void viewerSeen(std::chrono::nanoseconds ago = 0ns) { lastViewer_ = (clock_.now() - ago).count(); }

  core::Status run(int fps, int quality, int ticks) {
    CaptureShared sh;
    sh.sessionId = "s1";
    sh.viewerless = autonomous_;
    sh.res = &res_;
    sh.monitor = &mon_;
    // The frame holder is only given to the loop in viewerless mode, where a test expects it to
    // end up with a frame.
    sh.holder = autonomous_ ? &holder_ : nullptr;
    sh.peer = &slot_;
    sh.lastViewerNs = &lastViewer_;
    sh.cursorEcho = &cursor_;
    sh.binaryFrames = &binary_;
    sh.log = core::Logger(std::make_shared<core::TextHandler>(sink_, core::Level::kDebug));
    // Once emitError_ is set, every JSON or binary emit fails with that message.
    sh.emitJson = [&](std::string_view ev, const std::string& json) -> core::Status {
      if (emitError_) return core::fail(*emitError_);
      sent_.push_back({std::string(ev), json, false});
      return {};
    };
    sh.emitBinary = [&](std::string_view ev, std::string_view bytes) -> core::Status {
      if (emitError_) return core::fail(*emitError_);
      sent_.push_back({std::string(ev), std::string(bytes), true});
      return {};
    };
    CaptureEnv env;
    env.clock = &clock_;
    env.newTicker = [&](core::Duration p) { return std::make_unique<FakeTicker>(clock_, p, ticks, &periods_); };
    env.setFastScaling = [&](bool on) { fastFlags_.push_back(on); };
    // onCapture_ runs before the clock advances, so a hook that changes cost_ affects the capture
    // that is in progress.
    env.capture = [&](int q, int display, int width, bool, CapturedFrame& f) -> core::Status {
      captures_.emplace_back(q, display, width);
      if (onCapture_) onCapture_(captures_.size() - 1);
      clock_.advance(cost_);
      if (failing_ > 0) {
        --failing_;
        return core::fail("no display");
      }
      // For example, "static-image@0#0" is display 0 with serial 0. Leaving out the display or the
      // serial makes frames hash the same across monitors or across captures.
      f.jpeg = image_ + (displayInImage_ ? "@" + std::to_string(display) : "") +
               (changing_ ? "#" + std::to_string(serial_++) : "");
      f.timings.grab = cost_ / 2;
      f.timings.jpeg = cost_ / 2;
      return {};
    };
    // The channel holds one status, and the loop is expected to leave exactly one.
    core::Channel<core::Status> done(1);
    runCaptureLoop(core::Context::background(), fps, quality, sh, env, done);
    EXPECT_EQ(done.size(), 1u);
    auto v = done.tryRecv();
    return v ? *v : core::fail("no value on the done channel");
  }

  // Reads bytes 2 to 5 of each binary frame as a big-endian sequence number; for example, 00 00 00
  // 02 gives 2.
  std::vector<uint32_t> binarySeqs(const std::vector<std::string>& frames) {
    std::vector<uint32_t> out;
    for (const auto& f : frames) {
      out.push_back((uint32_t(uint8_t(f[2])) << 24) | (uint32_t(uint8_t(f[3])) << 16) | (uint32_t(uint8_t(f[4])) << 8) |
                    uint32_t(uint8_t(f[5])));
    }
    return out;
  }
};

TEST(FrameQuality, RulesForWidthAndPath) {
  struct Case {
    int quality, width;
    bool p2p;
    int want;
  } cases[] = {
      {60, 1024, true, 55},  {60, 1024, false, 40}, {35, 0, true, 35},     {35, 0, false, 30},
      {60, 1280, false, 45}, {1, 800, true, 30},    {100, 1279, true, 95}, {60, -5, false, 45},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frameQuality(c.quality, c.width, c.p2p), c.want) << c.quality << " " << c.width << " " << c.p2p;
  }
}

TEST(FrameHash, Fnv1a64) {
  EXPECT_EQ(frameHash(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(frameHash("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(frameHash("foobar"), 0x85944171f73967e8ull);
}

TEST_F(CaptureLoopTest, StaticScreenIsResentOncePerSecond) {
  // 15 fps for 3 s of an unchanged screen.
  ASSERT_TRUE(run(15, 60, 45));
  EXPECT_EQ(captures_.size(), 45u);
  EXPECT_EQ(sent_.size(), 3u);
}

TEST_F(CaptureLoopTest, MonitorSwitchSendsAtOnceEvenWithEqualImage) {
  // With the display left out of the image, the frame after the switch hashes the same as before.
  // It is still sent, and it carries "monitor":1.
  displayInImage_ = false;
  onCapture_ = [&](size_t n) {
    if (n == 1) mon_.set(1);
  };
  ASSERT_TRUE(run(15, 60, 3));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_THAT(sent_[1].body, HasSubstr("\"monitor\":1"));
}

TEST_F(CaptureLoopTest, SequenceNumbersSharedByBinaryRelayAndPeer) {
  changing_ = true;
  binary_ = true;
  ASSERT_TRUE(run(15, 60, 3));
  std::vector<std::string> frames;
  for (auto& e : sent_) {
    EXPECT_TRUE(e.binary);
    EXPECT_EQ(e.event, "frame");
    frames.push_back(e.body);
  }
  EXPECT_THAT(binarySeqs(frames), ::testing::ElementsAre(0u, 1u, 2u));
  // The first 8 bytes are the frame header; the rest is the captured image.
  EXPECT_EQ(frames[0].substr(8), "static-image@0#0");
}

TEST_F(CaptureLoopTest, JsonFramesCarryBase64AndMonitor) {
  changing_ = true;
  mon_.set(2);
  ASSERT_TRUE(run(15, 60, 2));
  ASSERT_EQ(sent_.size(), 2u);
  auto v = core::json::parse(sent_[0].body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["session_id"], "s1");
  EXPECT_EQ((*v)["monitor"], 2);
  EXPECT_EQ(crypto::base64Decode((*v)["frame"].get<std::string>()).value(), "static-image@2#0");

  sent_.clear();
  mon_.set(0);
  ASSERT_TRUE(run(15, 60, 1));
  // Monitor 0 leaves the field out of the JSON frame entirely.
  EXPECT_THAT(sent_.at(0).body, ::testing::Not(HasSubstr("monitor")));
}

TEST_F(CaptureLoopTest, PeerFramesContinueTheNumberingAndFallBack) {
  changing_ = true;
  binary_ = true;
  auto peer = std::make_shared<FakePeer>();
  slot_.set(peer);
  // Captures 0 and 1 go to the peer as 0 and 1. Capture 2's peer failure relays it as binary 2.
  // Capture 3 has a closed peer and goes out as JSON without a number. Capture 4 is relayed as
  // binary 3.
  onCapture_ = [&](size_t n) {
    if (n == 2) peer->result = static_cast<int>(SendResult::kFailed);  // falls back to the relay
    if (n == 3) {
      peer->isOpen = false;
      binary_ = false;  // a JSON frame leaves the number alone
    }
    if (n == 4) binary_ = true;
  };
  ASSERT_TRUE(run(15, 60, 5));
  ASSERT_EQ(peer->sent.size(), 2u);
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_FALSE(sent_[1].binary);
  EXPECT_THAT(binarySeqs({peer->sent[0], peer->sent[1], sent_[0].body, sent_[2].body}),
              ::testing::ElementsAre(0u, 1u, 2u, 3u));
  // Peer frames keep the 15 quality points the relay gives up.
  EXPECT_EQ(std::get<0>(captures_[0]), 60);
  EXPECT_EQ(std::get<0>(captures_[4]), 45);
}

TEST_F(CaptureLoopTest, BackPressureDropsWithoutRelay) {
  changing_ = true;
  auto peer = std::make_shared<FakePeer>();
  peer->result = static_cast<int>(SendResult::kBackPressure);
  slot_.set(peer);
  cost_ = 1ms;
  // Every peer send reports back-pressure, and back-pressured frames are dropped rather than
  // relayed, so nothing reaches the relay at all.
  ASSERT_TRUE(run(30, 60, 160));  // > 5 s at 30 fps
  EXPECT_TRUE(sent_.empty());
  auto stats = sink_->linesWithMsg("capture stats");
  ASSERT_FALSE(stats.empty());
  EXPECT_THAT(stats[0], HasSubstr("sentP2PPerSec=0.0 bpDrops=149 p2pFallbacks=0"));
}

TEST_F(CaptureLoopTest, OpenPeerRaisesTheTickRateAndClosingRestoresIt) {
  auto peer = std::make_shared<FakePeer>();
  slot_.set(peer);
  ASSERT_TRUE(run(10, 60, 2));
  // 10 fps gives a 100 ms period. An open peer resets the ticker to 33333333 ns, and a closed peer
  // keeps the single 100 ms period.
  EXPECT_THAT(periods_, ::testing::ElementsAre(core::Duration(100ms), core::Duration(33333333ns)));
  periods_.clear();
  peer->isOpen = false;
  ASSERT_TRUE(run(10, 60, 2));
  EXPECT_THAT(periods_, ::testing::ElementsAre(core::Duration(100ms)));
}

TEST_F(CaptureLoopTest, AutoWidthLadderWithHysteresis) {
  // Slow captures for 30 s, middling ones for 20 s, then fast ones.
  const auto start = clock_.now();
  std::vector<std::pair<double, bool>> fastAt;  // (seconds, flag) per window
  onCapture_ = [&](size_t) {
    const auto t = clock_.now() - start;
    cost_ = t < 30s ? 120ms : t < 50s ? 80ms : 50ms;
  };
  changing_ = true;
  // 15 × 85 ticks covers 85 s at 15 fps. That is enough for the width to step down to 800 while
  // captures are slow and back up to 1920 once they are fast.
  ASSERT_TRUE(run(15, 60, 15 * 85));
  std::vector<int> widths;
  for (auto& c : captures_) {
    // Keeps each width once for every run of equal widths, so the result lists only the changes.
    if (widths.empty() || widths.back() != std::get<2>(c)) widths.push_back(std::get<2>(c));
  }
  EXPECT_THAT(widths, ::testing::ElementsAre(1920, 1600, 1280, 1024, 800, 1024, 1280, 1600, 1920));
  // Off at start, on while slow, unchanged in between, off again when fast.
  ASSERT_GE(fastFlags_.size(), 12u);
  EXPECT_FALSE(fastFlags_.front());
  EXPECT_TRUE(fastFlags_[1]);
  EXPECT_TRUE(fastFlags_[7]);  // a window of 80 ms captures (~35-40 s)
  EXPECT_FALSE(fastFlags_.back());
}

TEST_F(CaptureLoopTest, PinnedWidthNeverMoves) {
  // A pinned width must hold even with 150 ms captures, which would otherwise push the ladder
  // down. toAuto returns to 1920.
  res_.pin(1024);
  cost_ = 150ms;
  ASSERT_TRUE(run(10, 60, 100));
  EXPECT_EQ(res_.width(), 1024);
  EXPECT_EQ(res_.autoIdx(), std::make_pair(false, 4));
  res_.toAuto();
  EXPECT_EQ(res_.width(), 1920);
}

TEST_F(CaptureLoopTest, StatsLineHasEveryAttributeInOrder) {
  cost_ = 20ms;
  res_.pin(1024);
  // 50 ticks at 10 fps is 5 s, which gives one stats line. Each 20 ms capture is split into
  // grabMs=10.0 and jpegMs=10.0.
  ASSERT_TRUE(run(10, 60, 50));
  auto stats = sink_->linesWithMsg("capture stats");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_THAT(stats[0], ::testing::MatchesRegex(
                            ".*level=INFO msg=\"capture stats\" session=s1 p2p=false targetFPS=10 video=false "
                            "vFramesPerSec=0.0 vEncMs=0.0 vBitrate=0 vFPS=0 vEncP95Ms=0.0 capturedPerSec=10.0 "
                            "sentP2PPerSec=0.0 bpDrops=0 p2pFallbacks=0 encSkips=0 avgFrameMs=20.0 grabMs=10.0 "
                            "cursorMs=0.0 convMs=0.0 resizeMs=0.0 jpegMs=10.0 capWidth=1024 capAuto=false"));
}

TEST_F(CaptureLoopTest, NoViewerEndsAtTheWindowStepUnlessAPeerIsOpen) {
  viewerSeen(80s);
  ASSERT_TRUE(run(10, 60, 1000));
  // The window at 85 s keeps going; the one at 90.02 s ends the session.
  EXPECT_EQ(captures_.size(), 100u);
  EXPECT_EQ(sink_->linesWithMsg("no viewer for 90s; ending session").size(), 1u);

  captures_.clear();
  viewerSeen(200s);
  // An open peer keeps the session alive long after the last viewer. Viewerless mode with a holder
  // also runs all of its ticks.
  auto peer = std::make_shared<FakePeer>();
  slot_.set(peer);
  ASSERT_TRUE(run(10, 60, 400));
  EXPECT_EQ(captures_.size(), 400u);

  captures_.clear();
  slot_.set(nullptr);
  autonomous_ = true;
  ASSERT_TRUE(run(10, 60, 300));
  EXPECT_EQ(captures_.size(), 300u);
  EXPECT_TRUE(holder_.get().first.has_value());
}

TEST_F(CaptureLoopTest, FailingCapturesStillEndAnAbandonedSession) {
  failing_ = 1'000'000;
  viewerSeen(85s);
  ASSERT_TRUE(run(10, 60, 1000));
  // Ends on the first failing tick past 90 s.
  EXPECT_EQ(captures_.size(), 50u);
  auto warns = sink_->linesWithMsg("capture failed");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], HasSubstr("error=\"no display\" suppressed=0"));
}

TEST_F(CaptureLoopTest, CaptureFailureWarningsAreThrottled) {
  failing_ = 1'000'000;
  cost_ = 0ms;
  ASSERT_TRUE(run(10, 60, 650));  // 65 s of failures, the viewer refreshed below 90 s
  auto warns = sink_->linesWithMsg("capture failed");
  ASSERT_EQ(warns.size(), 3u);
  // With 650 failing ticks at 10 fps, a warning appears once per 300 failures, that is every 30 s.
  // Each warning after the first reports the 299 failures it held back.
  EXPECT_THAT(warns[1], HasSubstr("suppressed=299"));
  EXPECT_THAT(warns[2], HasSubstr("suppressed=299"));
}

TEST_F(CaptureLoopTest, RelaySendErrorEndsTheLoop) {
  emitError_ = "not connected";
  auto st = run(15, 60, 10);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "emit frame: not connected");
  // The first failed emit ends the loop after one capture. The error names the kind of emit: "emit
  // frame: " for JSON and "emit binary frame: " for binary.
  EXPECT_EQ(captures_.size(), 1u);

  binary_ = true;
  st = run(15, 60, 10);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "emit binary frame: not connected");
}

}  // namespace
}  // namespace pontis::worker
