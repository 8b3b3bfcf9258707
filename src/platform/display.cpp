// Display ordering and labels, and the capture pipeline: grab, pointer, scale, encode.
#include "platform/display.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/image.hpp"

namespace pontis::platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMaxDisplays = 32;

std::atomic<bool> g_fastScaling{false};

bool before(const OsMonitor& a, const OsMonitor& b) {
  if (a.primary != b.primary) return a.primary;
  if (a.x != b.x) return a.x < b.x;
  return a.y < b.y;
}

// Stable order of the monitors (insertion sort: stable and allocation-free).
int orderMonitors(OsLayer& os, std::array<OsMonitor, kMaxDisplays>& mons, std::array<int, kMaxDisplays>& order) {
  int n = os.pontisListDisplays(std::span(mons));
  n = std::clamp(n, 0, kMaxDisplays);
  for (int i = 0; i < n; i++) {
    int j = i;
    while (j > 0 && before(mons[i], mons[order[j - 1]])) {
      order[j] = order[j - 1];
      j--;
    }
    order[j] = i;
  }
  return n;
}

// Premultiplied ARGB over B,G,R,x, clipped to the frame.
void drawCursor(const OsCursor& c, OsFrame& f) {
  const int left = c.x - f.x, top = c.y - f.y;
  const int x0 = std::max(0, left), x1 = std::min(f.width, left + c.width);
  const int y0 = std::max(0, top), y1 = std::min(f.height, top + c.height);
  for (int y = y0; y < y1; y++) {
    const uint32_t* src = c.argb + size_t(y - top) * c.width;
    uint8_t* dst = f.pixels + size_t(y) * f.stride;
    for (int x = x0; x < x1; x++) {
      const uint32_t p = src[x - left];
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* d = dst + size_t(x) * 4;
      const uint32_t inv = 255 - a;
      d[0] = uint8_t(std::min<uint32_t>(255, (p & 0xff) + (d[0] * inv + 127) / 255));
      d[1] = uint8_t(std::min<uint32_t>(255, ((p >> 8) & 0xff) + (d[1] * inv + 127) / 255));
      d[2] = uint8_t(std::min<uint32_t>(255, ((p >> 16) & 0xff) + (d[2] * inv + 127) / 255));
    }
  }
}

// What the pointer adds to a frame at (fx, fy, fw, fh): nothing when absent or
// wholly outside it.
struct PointerState {
  bool shown = false;
  int x = 0, y = 0, w = 0, h = 0;
  uint64_t serial = 0;

  static PointerState of(bool has, const OsCursor& c, int fx, int fy, int fw, int fh) {
    if (!has || c.x >= fx + fw || c.y >= fy + fh || c.x + c.width <= fx || c.y + c.height <= fy) return {};
    return {true, c.x, c.y, c.width, c.height, c.serial};
  }
  // Equal and known: an unknown image (serial 0) may have changed.
  bool sameAs(const PointerState& o) const {
    if (!shown || !o.shown) return shown == o.shown;
    return serial != 0 && serial == o.serial && x == o.x && y == o.y && w == o.w && h == o.h;
  }
};

// The last good capture and what it was made from; handed out again while the
// layer vouches that nothing inside the monitor changed.
struct LastCapture {
  bool valid = false;
  std::weak_ptr<OsLayer> os;
  int quality = 0, displayId = 0, maxWidth = 0;
  bool cursor = false, fast = false;
  int bx = 0, by = 0, bw = 0, bh = 0;  // the bounds asked of the layer
  int fx = 0, fy = 0, fw = 0, fh = 0;  // the frame it gave
  PointerState pointer;
  std::string jpeg;  // capacity kept across captures
};

struct Pipeline {
  std::mutex mu;
  detail::Encoder encoder;
  LastCapture last;
};

Pipeline& pipeline() {
  static Pipeline p;
  return p;
}

}  // namespace

void setFastScaling(bool on) { g_fastScaling.store(on, std::memory_order_relaxed); }
bool fastScaling() { return g_fastScaling.load(std::memory_order_relaxed); }

std::vector<Display> EnumerateDisplays(OsLayer& os) {
  std::array<OsMonitor, kMaxDisplays> mons{};
  std::array<int, kMaxDisplays> order{};
  const int n = orderMonitors(os, mons, order);
  std::vector<Display> out;
  if (n == 0) {
    out.push_back(Display{0, "Display 1", 0, 0, 0, 0, true});
    return out;
  }
  out.reserve(n);
  for (int i = 0; i < n; i++) {
    const OsMonitor& m = mons[order[i]];
    out.push_back(Display{i, fmt::format("Display {} ({}\u00d7{})", order[i] + 1, m.width, m.height), m.x, m.y,
                          m.width, m.height, m.primary});
  }
  return out;
}

std::vector<Display> EnumerateDisplays() { return EnumerateDisplays(*defaultOsLayer()); }

core::Status CaptureScreenJPEGScaledTimedOpt(int quality, int displayId, int maxWidth, bool cursor,
                                             std::string& jpeg, CaptureTiming& timing) {
  timing = CaptureTiming{};
  jpeg.clear();
  auto os = defaultOsLayer();
  Pipeline& p = pipeline();
  std::lock_guard lock(p.mu);
  const auto start = Clock::now();

  int bx = -1, by = -1, bw = 0, bh = 0;
  if (displayId >= 0) {
    std::array<OsMonitor, kMaxDisplays> mons{};
    std::array<int, kMaxDisplays> order{};
    const int n = orderMonitors(*os, mons, order);
    if (displayId < n) {
      const OsMonitor& m = mons[order[displayId]];
      bx = m.x, by = m.y, bw = m.width, bh = m.height;
    }
  }

  LastCapture& last = p.last;
  const bool fast = fastScaling();
  quality = clampQuality(quality);
  if (last.valid && last.os.lock() == os && last.quality == quality && last.displayId == displayId &&
      last.maxWidth == maxWidth && last.cursor == cursor && last.fast == fast && last.bx == bx && last.by == by &&
      last.bw == bw && last.bh == bh && os->pontisUnchanged(bx, by, bw, bh)) {
    // Asked after the layer's answer, so that a pointer moved meanwhile is seen.
    OsCursor cur;
    const bool has = os->pontisCursor(cur) && cur.argb;
    if (PointerState::of(has, cur, last.fx, last.fy, last.fw, last.fh).sameAs(last.pointer)) {
      jpeg.assign(last.jpeg);
      timing.grab = Clock::now() - start;
      timing.skipped = true;
      return {};
    }
  }
  last.valid = false;

  OsFrame frame;
  int rc = os->pontisCaptureFast(bx, by, bw, bh, frame);
  if (rc != 0 || !frame.pixels) {
    frame = OsFrame{};
    rc = os->pontisCaptureFallback(bx, by, bw, bh, frame);
  }
  if (rc != 0 || !frame.pixels || frame.width <= 0 || frame.height <= 0) {
    timing.grab = Clock::now() - start;
    return core::fail(fmt::format("macOS capture failed (rc={})", rc));
  }
  const auto grabbed = Clock::now();
  timing.grab = grabbed - start;

  OsCursor cur;
  const bool has = os->pontisCursor(cur) && cur.argb;
  if (has) drawCursor(cur, frame);
  timing.cursor = Clock::now() - grabbed;

  // Conversion to RGBA happens inside the scaler (or the encoder at full size),
  // so its own stage stays zero.
  auto st = p.encoder.encodeFrame(frame.pixels, frame.width, frame.height, frame.stride, maxWidth, fast, quality,
                                  jpeg, timing.resize, timing.jpeg);
  if (!st) return st;
  last.os = os;
  last.quality = quality, last.displayId = displayId, last.maxWidth = maxWidth;
  last.cursor = cursor, last.fast = fast;
  last.bx = bx, last.by = by, last.bw = bw, last.bh = bh;
  last.fx = frame.x, last.fy = frame.y, last.fw = frame.width, last.fh = frame.height;
  last.pointer = PointerState::of(has, cur, frame.x, frame.y, frame.width, frame.height);
  last.jpeg.assign(jpeg);
  last.valid = true;
  return st;
}

JpegCapture CaptureScreenJPEGScaledTimedOpt(int quality, int displayId, int maxWidth, bool cursor) {
  JpegCapture c;
  c.Err = CaptureScreenJPEGScaledTimedOpt(quality, displayId, maxWidth, cursor, c.JPEG, c.Timing);
  return c;
}

}  // namespace pontis::platform
