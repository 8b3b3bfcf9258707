/*
 * Exercises Desktop over FakeOsLayer, whose calls() lists each grab as a string such as "fast 0 0
 * 64 32" and which hands back the monitors, frames and pointer a test sets. The display tests fix
 * the order and labels of enumerateDisplays. The capture tests cover which monitor a display id
 * picks, the fallback after a failed fast grab, output sizes, equality with the separate convert,
 * scale and encode stages, pointer drawing, reuse of the previous JPEG and quality clamping. The
 * image tests check bgraToRgba, downscaleRgba and both Resampler settings directly.
 */
#include "platform/desktop.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "platform/image.hpp"
#include "platform/jpeg_util.hpp"
#include "support/platform/fake_os_layer.hpp"

namespace pontis::platform {
namespace {

using testing::decodeJpeg;
using testing::near;

// A desktop over a fake layer for one test.
class WithFake : public ::testing::Test {
 protected:
  FakeOsLayer& fake() { return *fake_; }
  Desktop& desk() { return desk_; }

 private:
  // fake_ is declared before desk_, so it is built first and desk_ is constructed with it. With
  // the two swapped, Desktop would receive an empty pointer.
  std::shared_ptr<FakeOsLayer> fake_ = std::make_shared<FakeOsLayer>();
  Desktop desk_{fake_};
};

using EnumerateDisplaysTest = WithFake;

TEST_F(EnumerateDisplaysTest, PrimaryFirstThenLeftToRightThenTopToBottom) {
  // Sorted order is primary first, then by x, then by y. Ids follow that order, while each label
  // keeps the monitor's 1-based place in the reported list and its size.
  fake().monitors = {
      {1920, 600, 800, 600, false},   // system #1
      {0, 0, 1920, 1080, true},       // #2, main, right of the display at -1920
      {1920, 0, 800, 600, false},     // #3, same x as #1 but higher
      {-1920, 0, 1920, 1200, false},  // #4
  };
  auto list = desk().enumerateDisplays();
  ASSERT_EQ(list.size(), 4u);
  struct Want {
    const char* label;
    int x, y;
    bool primary;
  } want[] = {
      {"Display 2 (1920\u00d71080)", 0, 0, true},
      {"Display 4 (1920\u00d71200)", -1920, 0, false},
      {"Display 3 (800\u00d7600)", 1920, 0, false},
      {"Display 1 (800\u00d7600)", 1920, 600, false},
  };
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].id, int(i));
    EXPECT_EQ(list[i].label, want[i].label);
    EXPECT_EQ(list[i].x, want[i].x);
    EXPECT_EQ(list[i].y, want[i].y);
    EXPECT_EQ(list[i].primary, want[i].primary);
  }
}

TEST_F(EnumerateDisplaysTest, ThreeAtSameXAreOrderedTopToBottomAndTiesKeepSystemOrder) {
  fake().monitors = {
      {100, 500, 10, 10, false}, {100, -50, 10, 10, false}, {100, 0, 20, 20, false}, {100, 0, 30, 30, false}};
  auto list = desk().enumerateDisplays();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].y, -50);
  // Two monitors at (100, 0) keep their reported order, so the sort must be stable.
  EXPECT_EQ(list[1].w, 20);  // stable: #3 before #4
  EXPECT_EQ(list[2].w, 30);
  EXPECT_EQ(list[3].y, 500);
}

// With no monitors, the single entry has zero size, no size in its label, and counts as primary.
TEST_F(EnumerateDisplaysTest, NothingReportedGivesOneFallbackEntry) {
  auto list = desk().enumerateDisplays();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, 0);
  EXPECT_EQ(list[0].label, "Display 1");
  EXPECT_EQ(list[0].w, 0);
  EXPECT_EQ(list[0].h, 0);
  EXPECT_TRUE(list[0].primary);
}

using CaptureTest = WithFake;

TEST_F(CaptureTest, DisplayIdSelectsBoundsAndUnknownIdsTakeThePrimary) {
  // Display id 0 is the primary, which is reported second (index 1). Ids -1 and 7 match no
  // display, so the bounds -1 -1 0 0 reach the layer, and the fake resolves them to the primary.
  fake().monitors = {{1920, 0, 640, 480, false}, {0, 0, 1920, 1080, true}};
  struct Case {
    int id;
    const char* request;
    int picked;
  } cases[] = {
      {0, "fast 0 0 1920 1080", 1},
      {1, "fast 1920 0 640 480", 0},
      {-1, "fast -1 -1 0 0", 1},
      {7, "fast -1 -1 0 0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    fake().clearCalls();
    auto cap = desk().captureScreenJpegScaledTimedOpt(60, c.id, 320, false);
    ASSERT_TRUE(cap.err) << cap.err.error().message();
    EXPECT_EQ(fake().calls(), std::vector<std::string>{c.request});
    EXPECT_EQ(fake().lastPicked(), c.picked);
  }
}

TEST(CaptureHelperTest, RemovedDisplayFallsBackToThePrimary) {
  std::vector<OsMonitor> now = {{0, 0, 1920, 1080, false}, {1920, 0, 1280, 1024, true}};
  // A monitor is found only by exact bounds. Any mismatch, such as a one-row difference or a zero
  // width, gives the primary's index, and an empty list gives -1.
  EXPECT_EQ(pontisCaptureHelper(now, 1920, 0, 1280, 1024), 1);
  EXPECT_EQ(pontisCaptureHelper(now, 0, 0, 1920, 1080), 0);
  EXPECT_EQ(pontisCaptureHelper(now, -1920, 0, 1920, 1080), 1);  // gone since the list was taken
  EXPECT_EQ(pontisCaptureHelper(now, 0, 0, 1920, 1081), 1);
  EXPECT_EQ(pontisCaptureHelper(now, 0, 0, 0, 1080), 1);
  EXPECT_EQ(pontisCaptureHelper({}, 0, 0, 1, 1), -1);
}

TEST_F(CaptureTest, FastFailureFallsBackAndDoubleFailureReportsTheCode) {
  fake().monitors = {{0, 0, 64, 32, true}};
  // A non-zero fast result makes Desktop retry the same bounds with the fallback grab, and that
  // grab's success still yields a JPEG.
  fake().fastResult = 1;
  auto cap = desk().captureScreenJpegScaledTimedOpt(60, 0, 0, false);
  ASSERT_TRUE(cap.err);
  EXPECT_EQ(fake().calls(), (std::vector<std::string>{"fast 0 0 64 32", "fallback 0 0 64 32"}));
  EXPECT_FALSE(cap.jpeg.empty());

  fake().fallbackResult = 1;
  cap = desk().captureScreenJpegScaledTimedOpt(60, 0, 0, false);
  ASSERT_FALSE(cap.err);
  // With both grabs failing, the error carries the return code and the JPEG stays empty.
  EXPECT_EQ(cap.err.error().message(), "macOS capture failed (rc=1)");
  EXPECT_TRUE(cap.jpeg.empty());
  EXPECT_FALSE(cap.timing.skipped);
}

// Width is capped at max and height keeps the ratio: 2880×1800 at max 1280 gives 1280 ×
// (1800·1280/2880 = 800). A max of 0, below 0 or not below the width keeps the size, and 3×1 at
// max 2 gives height 1 rather than 0.
TEST_F(CaptureTest, ScaledSizes) {
  struct Case {
    int w, h, max, wantW, wantH;
  } cases[] = {
      {2880, 1800, 1280, 1280, 800}, {2880, 1800, 4000, 2880, 1800}, {2880, 1800, 0, 2880, 1800}, {3, 1, 2, 2, 1},
      {1920, 1080, 1280, 1280, 720}, {1920, 1080, -5, 1920, 1080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " max " << c.max);
    fake().monitors = {{0, 0, c.w, c.h, true}};
    auto cap = desk().captureScreenJpegScaledTimedOpt(60, 0, c.max, false);
    ASSERT_TRUE(cap.err) << cap.err.error().message();
    auto d = decodeJpeg(cap.jpeg);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, c.wantW);
    EXPECT_EQ(d.height, c.wantH);
  }
}

// A frame with four coloured quadrants, B,G,R,x in memory.
std::vector<uint8_t> quadrants(int w, int h) {
  std::vector<uint8_t> f(size_t(w) * h * 4);
  const uint32_t colours[4] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00};
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      // The quadrant index is 2 for the bottom half plus 1 for the right half, giving red, green,
      // blue and yellow from the top left. Each 0xRRGGBB value is stored as its bytes B, G, R.
      const uint32_t c = colours[(y >= h / 2) * 2 + (x >= w / 2)];
      uint8_t* p = &f[(size_t(y) * w + x) * 4];
      p[0] = c & 255, p[1] = (c >> 8) & 255, p[2] = (c >> 16) & 255, p[3] = 0;
    }
  }
  return f;
}

TEST_F(CaptureTest, PipelineMatchesTheSeparateStagesAndKeepsColours) {
  const int w = 640, h = 360;
  fake().monitors = {{0, 0, w, h, true}};
  fake().frames = {quadrants(w, h)};
  for (bool fast : {false, true}) {
    for (int max : {320, 0}) {
      SCOPED_TRACE(::testing::Message() << "fast=" << fast << " max=" << max);
      desk().setFastScaling(fast);
      auto cap = desk().captureScreenJpegScaledTimedOpt(75, 0, max, true);
      ASSERT_TRUE(cap.err);
      // The same frame passed through bgraToRgba, downscaleRgba and encodeJpeg at quality 75 must
      // give exactly the pipeline's bytes.
      auto staged = encodeJpeg(downscaleRgba(bgraToRgba(fake().frames[0].data(), w, h), max, fast), 75);
      ASSERT_TRUE(staged);
      EXPECT_EQ(cap.jpeg, *staged);
      auto d = decodeJpeg(cap.jpeg);
      ASSERT_TRUE(d.ok);
      // Sampling at the quadrant centres checks that red and blue were not swapped on the way.
      EXPECT_TRUE(near(d.at(d.width / 4, d.height / 4), 0xff0000));
      EXPECT_TRUE(near(d.at(3 * d.width / 4, d.height / 4), 0x00ff00));
      EXPECT_TRUE(near(d.at(d.width / 4, 3 * d.height / 4), 0x0000ff));
      EXPECT_TRUE(near(d.at(3 * d.width / 4, 3 * d.height / 4), 0xffff00));
    }
  }
}

TEST_F(CaptureTest, PointerIsDrawnAtItsDesktopPosition) {
  // The monitor is at (100, 50), so the pointer at desktop (132, 66) is pixel (32, 16) of the
  // frame. Its 8×8 square covers columns 32–39 and rows 16–23, so (36, 20) is its middle.
  fake().monitors = {{100, 50, 64, 64, true}};
  fake().fill = 0;  // black
  fake().cursorW = fake().cursorH = 8;
  fake().cursorArgb.assign(64, 0xffffffff);  // opaque white square
  fake().cursorX = 100 + 32, fake().cursorY = 50 + 16;
  auto cap = desk().captureScreenJpegScaledTimedOpt(95, 0, 0, false);
  ASSERT_TRUE(cap.err);
  auto d = decodeJpeg(cap.jpeg);
  ASSERT_TRUE(d.ok);
  EXPECT_TRUE(near(d.at(36, 20), 0xffffff, 30));
  // (10, 10) and (36, 40) lie outside the square and must stay black.
  EXPECT_TRUE(near(d.at(10, 10), 0x000000));
  EXPECT_TRUE(near(d.at(36, 40), 0x000000));
}

// The previous JPEG comes back only while every argument, the layer's word
// and the pointer over the monitor stay the same.
TEST_F(CaptureTest, UnchangedCaptureReusesThePreviousJpeg) {
  fake().monitors = {{0, 0, 64, 64, true}, {64, 0, 32, 32, false}};
  fake().frames = {quadrants(64, 64)};
  fake().cursorW = fake().cursorH = 4;
  fake().cursorArgb.assign(16, 0xffffffff);
  fake().cursorX = 200, fake().cursorY = 200;  // off both monitors
  fake().unchanged = true;
  // Quality 0 counts as 60 but is made afresh because the frame before used 61; "60 again" is then
  // reused. Returning to display 0 is not reused either. Before any cursorSerial is set, a pointer
  // over the monitor blocks reuse. After a failed capture, the next success is made afresh.
  struct Step {
    const char* what;
    std::function<void(FakeOsLayer&)> change;
    int quality = 60, id = 0, width = 0;
    bool skipped;
  } steps[] = {
      {"first", nullptr, 60, 0, 0, false},
      {"same again", nullptr, 60, 0, 0, true},
      {"other quality", nullptr, 61, 0, 0, false},
      {"quality 0 is 60", nullptr, 0, 0, 0, false},
      {"60 again", nullptr, 60, 0, 0, true},
      {"other width", nullptr, 60, 0, 32, false},
      {"other display", nullptr, 60, 1, 32, false},
      {"back", nullptr, 60, 0, 32, false},
      {"layer saw a change", [](FakeOsLayer& f) { f.unchanged = false; }, 60, 0, 32, false},
      {"nothing since", [](FakeOsLayer& f) { f.unchanged = true; }, 60, 0, 32, true},
      {"pointer moved outside", [](FakeOsLayer& f) { f.cursorX = 300; }, 60, 0, 32, true},
      {"pointer moved in, image unknown", [](FakeOsLayer& f) { f.cursorX = 10, f.cursorY = 10; }, 60, 0, 32, false},
      {"unknown image still", nullptr, 60, 0, 32, false},
      {"known image", [](FakeOsLayer& f) { f.cursorSerial = 7; }, 60, 0, 32, false},
      {"known image still", nullptr, 60, 0, 32, true},
      {"new image", [](FakeOsLayer& f) { f.cursorSerial = 8; }, 60, 0, 32, false},
      {"pointer moved inside", [](FakeOsLayer& f) { f.cursorX = 11; }, 60, 0, 32, false},
      {"pointer gone", [](FakeOsLayer& f) { f.cursorArgb.clear(); }, 60, 0, 32, false},
      {"still gone", nullptr, 60, 0, 32, true},
      {"monitor resized", [](FakeOsLayer& f) { f.monitors[0].width = 48; }, 60, 0, 32, false},
      {"fast scaling", [this](FakeOsLayer&) { desk().setFastScaling(true); }, 60, 0, 32, false},
      {"capture fails", [](FakeOsLayer& f) { f.unchanged = false, f.fastResult = f.fallbackResult = 1; }, 60, 0, 32,
       false},
      {"works again", [](FakeOsLayer& f) { f.unchanged = true, f.fastResult = f.fallbackResult = 0; }, 60, 0, 32,
       false},
      {"and is reused", nullptr, 60, 0, 32, true},
  };
  std::string prev;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.change) s.change(fake());
    fake().clearCalls();
    // Starting from "stale" shows that a failure empties the output and a reuse overwrites it with
    // the previous JPEG.
    std::string jpeg = "stale";
    CaptureTiming t;
    const auto st = desk().captureScreenJpegScaledTimedOpt(s.quality, s.id, s.width, true, jpeg, t);
    EXPECT_EQ(t.skipped, s.skipped);
    // A reused frame must not call the layer at all, not even for a grab it would then discard.
    EXPECT_EQ(fake().calls().empty(), s.skipped);  // nothing grabbed when reused
    if (!st) {
      EXPECT_TRUE(jpeg.empty());
      continue;
    }
    ASSERT_TRUE(decodeJpeg(jpeg).ok);
    if (s.skipped) {
      EXPECT_EQ(jpeg, prev);
      // Reuse also reports zero encode and resize time.
      EXPECT_EQ(t.jpeg.count(), 0);
      EXPECT_EQ(t.resize.count(), 0);
    }
    prev = jpeg;
  }
  // Another desktop never gets this one's picture.
  auto other = std::make_shared<FakeOsLayer>();
  // A second Desktop with matching monitors and settings and an unchanged layer still grabs on its
  // first capture, because the kept JPEG belongs to one Desktop.
  other->monitors = fake().monitors;
  other->unchanged = true;
  Desktop otherDesk(other);
  otherDesk.setFastScaling(true);
  auto cap = otherDesk.captureScreenJpegScaledTimedOpt(60, 0, 32, true);
  ASSERT_TRUE(cap.err);
  EXPECT_FALSE(cap.timing.skipped);
  EXPECT_EQ(other->calls().size(), 1u);
}

TEST_F(CaptureTest, QualityOutsideRangeBecomesSixty) {
  fake().monitors = {{0, 0, 64, 64, true}};
  fake().frames = {quadrants(64, 64)};
  auto at60 = desk().captureScreenJpegScaledTimedOpt(60, 0, 0, false);
  auto at90 = desk().captureScreenJpegScaledTimedOpt(90, 0, 0, false);
  // 0, -3 and 101 all give the bytes of quality 60. Quality 90 giving other bytes shows the
  // quality is really used.
  for (int q : {0, -3, 101}) {
    auto cap = desk().captureScreenJpegScaledTimedOpt(q, 0, 0, false);
    EXPECT_EQ(cap.jpeg, at60.jpeg) << q;
  }
  EXPECT_NE(at90.jpeg, at60.jpeg);
}

TEST(ImageTest, ConversionSetsAlphaAndSwapsRedAndBlue) {
  // The first row reads bytes 0–3 and the second starts at byte 8, so bytes 4–7 are padding. Alpha
  // becomes 255 whatever the x byte held (0x00 or 0xdd).
  const uint8_t bgrx[] = {0x56, 0x34, 0x12, 0x00, 1, 2, 3, 0, 0xaa, 0xbb, 0xcc, 0xdd};
  // Two rows of one pixel with a padded stride of 8 bytes.
  auto img = bgraToRgba(bgrx, 1, 2, 8);
  EXPECT_EQ(img.pixels, (std::vector<uint8_t>{0x12, 0x34, 0x56, 255, 0xcc, 0xbb, 0xaa, 255}));
}

TEST(ImageTest, DownscaleKeepsFlatAreasExactAndDiffersBetweenKernels) {
  RgbaImage img{300, 100, {}};
  img.pixels.resize(size_t(300) * 100 * 4);
  for (int y = 0; y < 100; y++) {
    for (int x = 0; x < 300; x++) {
      uint8_t* p = &img.pixels[(size_t(y) * 300 + x) * 4];
      // Three-pixel-wide stripes of alternating colour fill x 100–199; the rest of the image is
      // one flat colour.
      const bool stripe = x >= 100 && x < 200 && (x / 3) % 2 == 0;
      p[0] = stripe ? 250 : 40, p[1] = 90, p[2] = stripe ? 10 : 200, p[3] = 255;
    }
  }
  auto cr = downscaleRgba(img, 113);
  // The third argument asks for fast scaling, and the two results must differ.
  auto bl = downscaleRgba(img, 113, true);
  ASSERT_EQ(cr.width, 113);
  // Height keeps the ratio: 100·113/300 = 37.66, truncated to 37.
  ASSERT_EQ(cr.height, 37);
  // Far from the stripes both kernels give the exact flat colour, alpha stays opaque.
  for (const auto* out : {&cr, &bl}) {
    // Output pixel (5, 10) maps back to near source x 13, far from the stripes that start at 100.
    const uint8_t* p = &out->pixels[(size_t(10) * 113 + 5) * 4];
    EXPECT_EQ(p[0], 40);
    EXPECT_EQ(p[1], 90);
    EXPECT_EQ(p[2], 200);
    EXPECT_EQ(p[3], 255);
  }
  EXPECT_NE(cr.pixels, bl.pixels);
  // Same size or wider: unchanged.
  EXPECT_EQ(downscaleRgba(img, 300).pixels, img.pixels);
  // A width of 0 also leaves the image at 300.
  EXPECT_EQ(downscaleRgba(img, 0).width, 300);
}

TEST(ImageTest, VectorAndPortableScalersGiveTheSameBytes) {
  // Noise with strong edges drives the Catmull-Rom lobes past 0 and 255.
  const int w = 333, h = 97;
  std::vector<uint8_t> src(size_t(w) * h * 4);
  uint32_t seed = 7;
  for (auto& b : src) {
    // This is a linear congruential generator. A top byte above 128 gives 255 and anything else
    // gives 0–15, so neighbouring bytes jump between near-black and white.
    seed = seed * 1664525u + 1013904223u;
    b = (seed >> 24) > 128 ? 255 : uint8_t(seed >> 28);
  }
  for (auto kernel : {detail::Kernel::kCatmullRom, detail::Kernel::kBilinear}) {
    // Widths from 1 up to one below the source cover single-pixel, even and odd outputs.
    for (int ow : {1, 2, 101, 200, 332}) {
      const int oh = scaledHeight(w, h, ow);
      for (bool swizzle : {false, true}) {
        std::vector<uint8_t> a(size_t(ow) * oh * 4), b(a.size());
        // The last constructor flag selects one resampling path or the other. Each writes packed
        // rows (stride ow·4) from a packed source, with and without swizzle.
        detail::Resampler(w, h, ow, oh, kernel, true).run(src.data(), w * 4, a.data(), ow * 4, swizzle);
        detail::Resampler(w, h, ow, oh, kernel, false).run(src.data(), w * 4, b.data(), ow * 4, swizzle);
        EXPECT_EQ(a, b) << ow << " swizzle " << swizzle;
      }
    }
  }
}

TEST(ImageTest, OddWidthsAndTinyImages) {
  // Odd output widths use the paired path and its single-pixel tail; results
  // must equal a whole-image average for a flat picture.
  for (int w : {1, 2, 3, 5, 17, 33}) {
    // Every byte is 77, alpha included, so a correct average returns 77 in every channel. Height
    // is max(1, 9·w/37): 1 for w 1 and 8 for w 33.
    RgbaImage img{37, 9, std::vector<uint8_t>(size_t(37) * 9 * 4, 77)};
    auto out = downscaleRgba(img, w);
    ASSERT_EQ(out.width, w);
    ASSERT_EQ(out.height, std::max(1, 9 * w / 37));
    for (uint8_t v : out.pixels) ASSERT_EQ(v, 77) << w;
  }
}

}  // namespace
}  // namespace pontis::platform
