// Display ordering and labels, and the capture pipeline: grab, pointer, scale, encode.
#include "platform/display.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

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

struct Pipeline {
  std::mutex mu;
  detail::Encoder encoder;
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

core::Status CaptureScreenJPEGScaledTimedOpt(int quality, int displayId, int maxWidth, bool /*cursor*/,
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
  if (os->pontisCursor(cur) && cur.argb) drawCursor(cur, frame);
  timing.cursor = Clock::now() - grabbed;

  // Conversion to RGBA happens inside the scaler (or the encoder at full size),
  // so its own stage stays zero.
  return p.encoder.encodeFrame(frame.pixels, frame.width, frame.height, frame.stride, maxWidth, fastScaling(),
                               quality, jpeg, timing.resize, timing.jpeg);
}

JpegCapture CaptureScreenJPEGScaledTimedOpt(int quality, int displayId, int maxWidth, bool cursor) {
  JpegCapture c;
  c.Err = CaptureScreenJPEGScaledTimedOpt(quality, displayId, maxWidth, cursor, c.JPEG, c.Timing);
  return c;
}

}  // namespace pontis::platform
