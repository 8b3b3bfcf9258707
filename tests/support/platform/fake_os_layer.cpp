// The recording OS layer.
#include "support/platform/fake_os_layer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace pontis::platform {

std::vector<std::string> FakeOsLayer::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeOsLayer::clearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

int FakeOsLayer::lastPicked() const {
  std::lock_guard lock(mu_);
  return picked_;
}

// Every recorded line goes through here under mu_, so calls() may be read while another thread
// drives the layer.
void FakeOsLayer::record(std::string line) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(line));
}

// At most out.size() monitors are copied; the return value is the number copied, not the number
// configured.
int FakeOsLayer::pontisListDisplays(std::span<OsMonitor> out) {
  const size_t n = std::min(out.size(), monitors.size());
  for (size_t i = 0; i < n; i++) out[i] = monitors[i];
  return int(n);
}

// Both capture paths share this. picked_ is stored before any failure check, so lastPicked
// reflects the request even when the capture fails.
int FakeOsLayer::capture(const char* what, int rc, int x, int y, int w, int h, OsFrame& out) {
  record(fmt::format("{} {} {} {} {}", what, x, y, w, h));
  const int i = pontisCaptureHelper(monitors, x, y, w, h);
  {
    std::lock_guard lock(mu_);
    picked_ = i;
  }
  // A nonzero scripted result code wins. Without one, a rectangle that picks no monitor returns 1.
  if (rc != 0 || i < 0) return rc != 0 ? rc : 1;
  const OsMonitor& m = monitors[size_t(i)];
  // A scripted frame is used only when its size is exactly width × height × 4. For example, a 2×2
  // monitor needs 16 bytes; any other size gets a frame filled with `fill` instead.
  const size_t bytes = size_t(m.width) * m.height * 4;
  if (size_t(i) < frames.size() && frames[size_t(i)].size() == bytes) {
    frame_ = frames[size_t(i)];
  } else {
    frame_.resize(bytes);
    for (size_t p = 0; p < bytes; p += 4) std::memcpy(&frame_[p], &fill, 4);
  }
  if (animate) {
    // A 16×16 block whose colour follows the capture count: big enough to survive scaling.
    const uint32_t tick = uint32_t(++captures_) * 0x3f1d27u;
    for (int y = 0; y < std::min(16, m.height); y++) {
      for (int x = 0; x < std::min(16, m.width); x++) std::memcpy(&frame_[(size_t(y) * m.width + x) * 4], &tick, 3);
    }
  }
  // The frame points into frame_, so it is valid only until the next capture overwrites or resizes
  // it.
  out = OsFrame{frame_.data(), m.width, m.height, m.width * 4, m.x, m.y};
  return 0;
}

int FakeOsLayer::pontisCaptureFast(int x, int y, int w, int h, OsFrame& out) {
  return capture("fast", fastResult, x, y, w, h, out);
}

int FakeOsLayer::pontisCaptureFallback(int x, int y, int w, int h, OsFrame& out) {
  return capture("fallback", fallbackResult, x, y, w, h, out);
}

bool FakeOsLayer::pontisCursor(OsCursor& out) {
  if (cursorArgb.empty()) return false;
  out = OsCursor{cursorArgb.data(), cursorW, cursorH, cursorX, cursorY, cursorSerial};
  return true;
}

bool FakeOsLayer::pontisUnchanged(int, int, int, int) { return unchanged; }

void FakeOsLayer::pontisMouse(double x, double y, MouseButton button, MouseAction action) {
  // Both arrays are indexed by the enum's integer value, so their order must follow MouseButton
  // and MouseAction.
  static constexpr const char* kButtons[] = {"left", "right", "middle"};
  static constexpr const char* kActions[] = {"move", "down", "up"};
  record(fmt::format("mouse {} {} {} {}", x, y, kButtons[int(button)], kActions[int(action)]));
}

void FakeOsLayer::pontisScroll(int32_t amount) { record(fmt::format("scroll {}", amount)); }

int FakeOsLayer::pontisKey(uint32_t keysym, bool down) {
  record(fmt::format("key {:#x} {}", keysym, down ? "down" : "up"));
  // Only a key press can be scripted to fail.
  return down ? keyDownResult : 0;
}

void FakeOsLayer::pontisReleaseAll() { record("release"); }

}  // namespace pontis::platform
