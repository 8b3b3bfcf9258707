#include "worker/session.hpp"

#include <climits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pontis::worker {
namespace {

using ::testing::ElementsAre;

std::vector<platform::Display> twoDisplays() {
  return {{0, "Display 1 (1920×1080)", 0, 0, 1920, 1080, true}, {1, "Display 2 (1440×900)", 1440, 0, 1440, 900, false}};
}

mq::MouseInput mouse(int64_t x, int64_t y, int64_t monitor, int64_t frameW) {
  mq::MouseInput m;
  m.x = x;
  m.y = y;
  m.monitor = monitor;
  m.frameW = frameW;
  m.type = "click";
  m.button = "right";
  m.delta = 0;
  return m;
}

TEST(MapMouse, FrameToDesktopPoints) {
  struct Case {
    mq::MouseInput in;
    int selectedWidth;
    int x, y;
  } cases[] = {
      {mouse(960, 540, 1, 1920), 0, 2160, 405},    // scaled by 1440/1920, then the origin
      {mouse(640, 360, 0, 1280), 1280, 960, 540},  // a narrower frame
      {mouse(640, 360, 0, 0), 1280, 960, 540},     // no frame width: the selected width
      {mouse(640, 360, 0, 0), 0, 640, 360},        // full size: unchanged
      {mouse(640, 360, 0, 0), 2560, 640, 360},     // a selected width wider than the display is not used
      {mouse(10, 20, 7, 1280), 800, 10, 20},       // unknown display: raw coordinates
      {mouse(-5, -7, 1, 1440), 0, 1435, -7},       // negative coordinates pass through
  };
  for (const auto& c : cases) {
    auto ev = mapMouse(c.in, twoDisplays(), c.selectedWidth);
    EXPECT_EQ(ev.x, c.x) << c.in.x << "," << c.in.y << " on " << c.in.monitor;
    EXPECT_EQ(ev.y, c.y);
    EXPECT_EQ(ev.type, "click");
    EXPECT_EQ(ev.button, "right");
  }
}

TEST(MapMouse, HugeValuesSaturate) {
  auto m = mouse(INT64_MAX, INT64_MIN, 1, 1);
  m.delta = INT64_MIN;
  auto ev = mapMouse(m, twoDisplays(), 0);
  EXPECT_EQ(ev.x, INT_MAX);
  EXPECT_EQ(ev.y, INT_MIN);
  EXPECT_EQ(ev.delta, INT_MIN);
  auto neg = mapMouse(mouse(5, 5, 0, -3), twoDisplays(), 0);  // a negative frame width means "not given"
  EXPECT_EQ(neg.x, 5);
}

}  // namespace
}  // namespace pontis::worker
