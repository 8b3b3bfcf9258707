/*
 * Drives a session's screen capture. On each ticker tick CaptureLoop grabs a JPEG at a quality and
 * width taken from shared state, stores it in the frame holder, and sends it over the peer's
 * frames channel when that is open, otherwise as a binary or JSON "frame" event. Once per
 * kStatsWindow it logs window averages and adjusts auto resolution and fast scaling from the
 * average capture time. It ends the session once no viewer has been seen for kNoViewerLimit and no
 * peer is open. runCaptureLoop delivers the loop's final status on the done channel.
 */
#include "worker/capture_loop.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "crypto/base64.hpp"
#include "mq/event_records.hpp"
#include "platform/display.hpp"

namespace pontis::worker {

namespace {

using std::chrono::nanoseconds;

double ms(nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }
std::string oneDecimal(double v) { return fmt::format("{:.1f}", v); }

// A rate of zero or less is treated as 1 fps; 30 fps gives a period of 33,333,333 ns.
core::Duration tickPeriod(int rate) { return std::chrono::nanoseconds(1'000'000'000LL / std::max(rate, 1)); }

// Per-window sums of the statistics line.
struct Window {
  nanoseconds start{};
  int captures = 0;
  int encSkips = 0;
  nanoseconds total{}, grab{}, cursor{}, conv{}, resize{}, jpeg{};
  int bpDrops = 0, p2pFallbacks = 0, p2pSent = 0;

  void restart(nanoseconds now) { *this = Window{.start = now}; }
  void add(nanoseconds took, const CaptureTimings& t) {
    ++captures;
    if (t.skipped) ++encSkips;
    total += took;
    grab += t.grab;
    cursor += t.cursor;
    conv += t.conversion;
    resize += t.resize;
    jpeg += t.jpeg;
  }
  // Averages over all captures in the window, skipped encodings included; with no captures it
  // answers 0 instead of dividing by zero.
  double avg(nanoseconds sum) const { return captures > 0 ? ms(sum) / captures : 0.0; }
};

// The first failure is logged, then at most one per interval with the count in between.
class WarnThrottle {
 public:
  explicit WarnThrottle(nanoseconds interval) : interval_(interval) {}
  // Answers the number suppressed since the last logged one, or -1 to stay quiet.
  int64_t allow(nanoseconds now) {
    if (loggedOnce_ && now - last_ < interval_) {
      ++suppressed_;
      return -1;
    }
    loggedOnce_ = true;
    last_ = now;
    // Returns the suppressed count and clears it. With a 30 s interval and failures at 0, 10, 20
    // and 31 s, the calls answer 0, -1, -1 and 2.
    return std::exchange(suppressed_, 0);
  }

 private:
  nanoseconds interval_;
  nanoseconds last_{};
  bool loggedOnce_ = false;
  int64_t suppressed_ = 0;
};

std::string remoteFrameJson(const std::string& session, std::string_view jpeg, int display) {
  return mq::encode(mq::RemoteFrame{session, crypto::base64Encode(jpeg), display});
}

class CaptureLoop {
 public:
  CaptureLoop(int fps, int quality, const CaptureShared& sh, const CaptureEnv& env)
      : fps_(fps), quality_(quality), sh_(sh), env_(env), rate_(fps), warn_(std::chrono::seconds(30)) {}

  core::Status run(const core::Context& ctx);

 private:
  bool peerOpen() const { return sh_.peer && sh_.peer->open(); }
  std::shared_ptr<PeerLink> peer() const { return sh_.peer ? sh_.peer->get() : nullptr; }
  bool viewerGone(nanoseconds now) const;
  // True when the session ends for lack of a viewer.
  bool windowStep(nanoseconds now, bool p2p);
  core::Status send(const std::string& jpeg, int display, bool p2p, uint64_t hash, nanoseconds now);

  const int fps_, quality_;
  const CaptureShared& sh_;
  const CaptureEnv& env_;
  int rate_;
  std::unique_ptr<Ticker> ticker_;
  Window win_;
  WarnThrottle warn_;
  uint32_t seq_ = 0;
  uint64_t lastHash_ = 0;
  int lastDisplay_ = -1;
  // Half of the minimum keeps now - lastSent_ from overflowing for ordinary clock values, so the
  // first frame is never taken for a recent duplicate.
  nanoseconds lastSent_ = nanoseconds::min() / 2;
  bool fast_ = false;
  CapturedFrame frame_;
};

bool CaptureLoop::viewerGone(nanoseconds now) const {
  // Viewerless sessions, and sessions without a viewer timestamp, never end this way.
  if (sh_.viewerless || !sh_.lastViewerNs) return false;
  const nanoseconds last(sh_.lastViewerNs->load());
  return now - last > kNoViewerLimit && !peerOpen();
}

// Hysteresis: an average above 100 ms moves the auto step one narrower and turns fast scaling on.
// Below 60 ms it moves one wider and turns fast scaling off. Between 60 and 100 ms both stay as
// they are. For example, 120 ms at step 3 gives step 2.
bool CaptureLoop::windowStep(nanoseconds now, bool p2p) {
  const double avgFrame = win_.avg(win_.total);
  auto [isAuto, idx] = sh_.res->autoIdx();
  // Read before the step, so the log shows the width this window actually used.
  const int capWidth = sh_.res->width();
  if (isAuto) {
    if (avgFrame > 100 && idx > 0) {
      sh_.res->autoStep(idx - 1);
    } else if (avgFrame < 60 && idx < kWidestStep) {
      sh_.res->autoStep(idx + 1);
    }
  }
  if (avgFrame > 100) {
    fast_ = true;
  } else if (avgFrame < 60) {
    fast_ = false;
  }
  env_.setFastScaling(fast_);

  // Clamped so an empty window cannot divide by zero.
  const double secs = std::max(ms(now - win_.start) / 1000.0, 1e-9);
  sh_.log.info("capture stats", {{"session", sh_.sessionId},
                                 {"p2p", p2p},
                                 {"targetFPS", rate_},
                                 {"video", false},
                                 {"vFramesPerSec", "0.0"},
                                 {"vEncMs", "0.0"},
                                 {"vBitrate", 0},
                                 {"vFPS", 0},
                                 {"vEncP95Ms", "0.0"},
                                 {"capturedPerSec", oneDecimal(win_.captures / secs)},
                                 {"sentP2PPerSec", oneDecimal(win_.p2pSent / secs)},
                                 {"bpDrops", win_.bpDrops},
                                 {"p2pFallbacks", win_.p2pFallbacks},
                                 {"encSkips", win_.encSkips},
                                 {"avgFrameMs", oneDecimal(avgFrame)},
                                 {"grabMs", oneDecimal(win_.avg(win_.grab))},
                                 {"cursorMs", oneDecimal(win_.avg(win_.cursor))},
                                 {"convMs", oneDecimal(win_.avg(win_.conv))},
                                 {"resizeMs", oneDecimal(win_.avg(win_.resize))},
                                 {"jpegMs", oneDecimal(win_.avg(win_.jpeg))},
                                 {"capWidth", capWidth},
                                 {"capAuto", isAuto}});

  if (viewerGone(now)) {
    sh_.log.info("no viewer for 90s; ending session", {{"session", sh_.sessionId}});
    return true;
  }
  win_.restart(now);
  return false;
}

// A frame accepted by the peer advances seq and is marked sent. Back-pressure drops the frame
// without marking it, so an identical next frame is not skipped as a duplicate. Any other peer
// result counts as a fallback and goes out as an event instead. The binary event reuses the framed
// bytes and advances seq; the JSON event leaves seq alone.
core::Status CaptureLoop::send(const std::string& jpeg, int display, bool p2p, uint64_t hash, nanoseconds now) {
  auto markSent = [&] {
    lastHash_ = hash;
    lastDisplay_ = display;
    lastSent_ = now;
  };
  std::string framed;
  if (p2p) {
    framed = mq::buildBinaryFrame(seq_, display, jpeg);
    auto p = peer();
    const SendResult r = p ? p->sendFrame(framed) : SendResult::kNotOpen;
    if (r == SendResult::kSent) {
      ++seq_;
      ++win_.p2pSent;
      markSent();
      return {};
    }
    if (r == SendResult::kBackPressure) {
      ++win_.bpDrops;
      return {};
    }
    ++win_.p2pFallbacks;
  }
  if (sh_.binaryFrames && sh_.binaryFrames->load()) {
    if (framed.empty()) framed = mq::buildBinaryFrame(seq_, display, jpeg);
    if (auto st = sh_.emitBinary("frame", framed); !st) return core::failWrap("emit binary frame", st.error());
    ++seq_;
  } else {
    if (auto st = sh_.emitJson("frame", remoteFrameJson(sh_.sessionId, jpeg, display)); !st) {
      return core::failWrap("emit frame", st.error());
    }
  }
  markSent();
  return {};
}

core::Status CaptureLoop::run(const core::Context& ctx) {
  const Clock& clock = *env_.clock;
  ticker_ = env_.newTicker(tickPeriod(rate_));
  env_.setFastScaling(false);
  // The first window starts now, so the first stats line comes one kStatsWindow after the loop
  // starts.
  win_.restart(clock.now());

  for (;;) {
    if (!ticker_->wait(ctx)) return {};

    const int display = sh_.monitor->get();
    const int width = sh_.res->width();
    const int q = frameQuality(quality_, width, peerOpen());
    const bool cursor = sh_.cursorEcho && sh_.cursorEcho->load();

    const nanoseconds t0 = clock.now();
    auto st = env_.capture(q, display, width, cursor, frame_);
    const nanoseconds now = clock.now();
    // Failed captures are not added to the window and skip the stats step, which only runs after a
    // successful capture.
    if (!st) {
      if (int64_t suppressed = warn_.allow(now); suppressed >= 0) {
        sh_.log.warn("capture failed", {{"error", st.error()}, {"suppressed", suppressed}});
      }
      // A screen that cannot be captured must not keep an abandoned session alive.
      if (viewerGone(now)) {
        sh_.log.info("no viewer for 90s; ending session", {{"session", sh_.sessionId}});
        return {};
      }
      continue;
    }
    win_.add(now - t0, frame_.timings);
    if (sh_.holder) sh_.holder->set(frame_.jpeg, display);

    const bool p2p = peerOpen();
    // An open peer raises the rate to at least 30 fps. The ticker is reset only when the wanted
    // rate changes.
    const int want = (p2p && fps_ < 30) ? 30 : fps_;
    if (want != rate_) {
      rate_ = want;
      ticker_->reset(tickPeriod(rate_));
    }

    // windowStep restarts the window unless it ends the session, so it runs at most once per
    // window.
    if (now - win_.start >= kStatsWindow && windowStep(now, p2p)) return {};

    const uint64_t hash = frameHash(frame_.jpeg);
    // The same image for the same display is resent only after a second has passed since the last
    // send.
    if (hash == lastHash_ && display == lastDisplay_ && now - lastSent_ < std::chrono::seconds(1)) continue;

    // Only an emit failure ends the loop with an error; peer back-pressure and fallbacks do not.
    if (auto sent = send(frame_.jpeg, display, p2p, hash, now); !sent) return sent;
  }
}

}  // namespace

// For example, quality 50 at width 1024 without a peer gives 50-5=45, then max(45-15, 30)=30.
// Quality 80 at width 1920 with a peer stays 80. A width of 0 or less gets no -5.
int frameQuality(int quality, int width, bool p2p) {
  int q = quality;
  if (width >= 1 && width <= 1279) q -= 5;
  q = std::max(q, 30);
  if (!p2p) q = std::max(q - 15, 30);
  return q;
}

CaptureFn desktopCapture(std::shared_ptr<platform::Desktop> desktop) {
  // The lambda holds the desktop's shared_ptr, so the desktop lives as long as the returned
  // function.
  return [desktop](int quality, int display, int width, bool cursor, CapturedFrame& out) -> core::Status {
    platform::CaptureTiming t;
    auto st = desktop->captureScreenJpegScaledTimedOpt(quality, display, width, cursor, out.jpeg, t);
    out.timings = CaptureTimings{t.grab, t.cursor, t.conversion, t.resize, t.jpeg, t.skipped};
    return st;
  };
}

void runCaptureLoop(const core::Context& ctx, int fps, int quality, const CaptureShared& sh, const CaptureEnv& env,
                    core::Channel<core::Status>& done) {
  CaptureLoop loop(fps, quality, sh, env);
  done.trySend(loop.run(ctx));
}

}  // namespace pontis::worker
