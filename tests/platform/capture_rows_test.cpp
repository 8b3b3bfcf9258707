// The capture pipeline building each frame on the previous one: after any mix
// of drawings, pointer moves and setting changes, its frame is byte for byte
// the frame a pipeline that grabs and encodes everything makes of the same screen.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "platform/desktop.hpp"

namespace pontis::platform {
namespace {

// A screen in memory with one monitor, and a layer over it that, like the X
// layer, knows the rows drawn on since its last grab and then copies only
// those (and the rows asked to be taken again) into its frame buffer.
struct Screen {
  int w, h;
  std::vector<uint8_t> px;
  std::vector<uint8_t> dirty;  // per row, since the tracking layer's last grab
  std::vector<uint32_t> cursor;
  int cx = -100, cy = -100, cw = 0, ch = 0;
  uint64_t cursorSerial = 1;
  Screen(int w, int h) : w(w), h(h), px(size_t(w) * h * 4), dirty(size_t(h), 0) {
    std::mt19937 rng(1);
    for (auto& b : px) b = uint8_t(rng() % 64 + 96);
  }
  void fill(int x0, int y0, int x1, int y1, uint32_t bgrx) {
    x0 = std::max(0, x0), y0 = std::max(0, y0), x1 = std::min(w, x1), y1 = std::min(h, y1);
    for (int y = y0; y < y1; y++) {
      for (int x = x0; x < x1; x++) std::memcpy(&px[(size_t(y) * w + x) * 4], &bgrx, 4);
      dirty[size_t(y)] = 1;
    }
  }
};

class ScreenLayer : public OsLayer {
 public:
  ScreenLayer(Screen& s, bool tracking) : s_(s), tracking_(tracking), frame_(s.px.size()) {}
  bool lose = false;  // the next grab cannot tell what changed (a lost damage stream)
  int grabbedRows = 0;

  int pontisListDisplays(std::span<OsMonitor> out) override {
    out[0] = {0, 0, s_.w, s_.h, true};
    return 1;
  }
  int pontisCaptureFast(int, int, int, int, OsFrame& out) override {
    OsDelta none;
    return pontisCaptureChanged(0, 0, 0, 0, out, none);
  }
  int pontisCaptureFallback(int x, int y, int w, int h, OsFrame& out) override {
    return pontisCaptureFast(x, y, w, h, out);
  }
  int pontisCaptureChanged(int, int, int, int, OsFrame& out, OsDelta& delta) override {
    delta.changed.clear();
    delta.known = tracking_ && !lose && delta.since != 0 && delta.since == serial_;
    lose = false;
    std::vector<uint8_t> take(size_t(s_.h), 1);
    if (delta.known) {
      take = s_.dirty;
      for (int y = 0; y < s_.h;) {
        if (!s_.dirty[size_t(y)]) {
          y++;
          continue;
        }
        int end = y;
        while (end < s_.h && s_.dirty[size_t(end)]) end++;
        delta.changed.push_back({y, end});
        y = end;
      }
      for (const auto& r : delta.retake) {
        for (int y = std::max(0, r.top); y < std::min(s_.h, r.bottom); y++) take[size_t(y)] = 1;
      }
    }
    grabbedRows = 0;
    for (int y = 0; y < s_.h; y++) {
      if (!take[size_t(y)]) continue;
      std::memcpy(&frame_[size_t(y) * s_.w * 4], &s_.px[size_t(y) * s_.w * 4], size_t(s_.w) * 4);
      grabbedRows++;
    }
    if (tracking_) std::fill(s_.dirty.begin(), s_.dirty.end(), 0);
    serial_++;
    delta.serial = tracking_ ? serial_ : 0;
    out = OsFrame{frame_.data(), s_.w, s_.h, s_.w * 4, 0, 0};
    return 0;
  }
  bool pontisCursor(OsCursor& out) override {
    if (s_.cursor.empty()) return false;
    out = OsCursor{s_.cursor.data(), s_.cw, s_.ch, s_.cx, s_.cy, s_.cursorSerial};
    return true;
  }
  bool pontisUnchanged(int, int, int, int) override {
    return tracking_ && std::none_of(s_.dirty.begin(), s_.dirty.end(), [](uint8_t d) { return d != 0; });
  }
  void pontisMouse(double, double, MouseButton, MouseAction) override {}
  void pontisScroll(int32_t) override {}
  int pontisKey(uint32_t, bool) override { return 0; }
  void pontisReleaseAll() override {}

 private:
  Screen& s_;
  bool tracking_;
  std::vector<uint8_t> frame_;
  uint64_t serial_ = 0;
};

TEST(CaptureRows, EveryFrameEqualsAWholeCaptureOfTheSameScreen) {
  Screen screen(800, 450);
  screen.cw = 12, screen.ch = 19;
  screen.cursor.assign(size_t(screen.cw * screen.ch), 0xc0202020);  // translucent, premultiplied
  auto tracked = std::make_shared<ScreenLayer>(screen, true);
  auto plain = std::make_shared<ScreenLayer>(screen, false);
  Desktop rows(tracked), wholeRows(plain);  // the second never knows what changed

  std::mt19937 rng(42);
  int partial = 0, skipped = 0, frames = 0;
  struct Settings {
    int quality, maxWidth;
    bool fast;
  } settings[] = {{70, 0, false}, {70, 500, false}, {55, 500, true}, {80, 333, false}};
  for (const auto& set : settings) {
    rows.setFastScaling(set.fast), wholeRows.setFastScaling(set.fast);
    for (int step = 0; step < 60; step++) {
      const int what = int(rng() % 8);
      if (what <= 2) {  // a drawing somewhere, at times at the monitor's edges
        const int x = int(rng() % screen.w) - 20, y = int(rng() % screen.h) - 20;
        screen.fill(x, y, x + 1 + int(rng() % 120), y + 1 + int(rng() % (what == 0 ? 4 : 60)), rng());
      } else if (what == 3) {  // the pointer moves, across rows, partly or wholly off the monitor
        screen.cx = int(rng() % (screen.w + 40)) - 20, screen.cy = int(rng() % (screen.h + 60)) - 30;
      } else if (what == 4) {  // a new pointer image in the same place
        screen.cursorSerial++;
        for (auto& p : screen.cursor) p = 0xff000000u | (rng() & 0xffffff);
      } else if (what == 5) {
        tracked->lose = true;
      }  // else nothing changed
      SCOPED_TRACE(::testing::Message() << "q" << set.quality << " w" << set.maxWidth << " step " << step);
      auto got = rows.captureScreenJpegScaledTimedOpt(set.quality, 0, set.maxWidth, true);
      ASSERT_TRUE(got.err) << got.err.error().message();
      auto want = wholeRows.captureScreenJpegScaledTimedOpt(set.quality, 0, set.maxWidth, true);
      ASSERT_TRUE(want.err);
      ASSERT_TRUE(got.jpeg == want.jpeg);
      frames++;
      skipped += got.timing.skipped;
      const auto [encoded, total] = rows.lastEncodedRows();
      partial += !got.timing.skipped && encoded < total;
    }
  }
  // The cache did its work: most frames were made in part or reused.
  EXPECT_GT(partial, frames / 4);
  EXPECT_GT(skipped, 0);
}

// Rows grabbed as bands keep the previous grab's bytes elsewhere, the old
// pointer's rows included: those must be taken again, or its ghost stays.
TEST(CaptureRows, RowsThePointerLeftAreGrabbedAgain) {
  Screen screen(256, 128);
  screen.cw = screen.ch = 8;
  screen.cursor.assign(64, 0xffffffff);
  screen.cx = 100, screen.cy = 20;
  auto layer = std::make_shared<ScreenLayer>(screen, true);
  Desktop desk(layer);
  ASSERT_TRUE(desk.captureScreenJpegScaledTimedOpt(90, 0, 0, true).err);
  screen.cx = 100, screen.cy = 90;
  auto second = desk.captureScreenJpegScaledTimedOpt(90, 0, 0, true);
  ASSERT_TRUE(second.err);
  EXPECT_EQ(layer->grabbedRows, 8);  // the old pointer's rows only: nothing was drawn
  auto fresh = std::make_shared<ScreenLayer>(screen, false);
  Desktop check(fresh);
  auto want = check.captureScreenJpegScaledTimedOpt(90, 0, 0, true);
  EXPECT_TRUE(second.jpeg == want.jpeg);
}

}  // namespace
}  // namespace pontis::platform
