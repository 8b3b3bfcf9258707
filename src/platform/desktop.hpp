// The desktop a session works on: the OS layer, the capture pipeline with its
// reused buffers and last frame, and the scaling mode. A role makes one and
// hands it to whoever captures or injects; nothing here is process-wide.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "platform/display.hpp"
#include "platform/input.hpp"
#include "platform/os_layer.hpp"

namespace pontis::platform {

namespace detail {
class CapturePipeline;
}

class Desktop {
 public:
  explicit Desktop(std::shared_ptr<OsLayer> os);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // The desktop of this process's X display ($DISPLAY), reconnecting by itself
  // so that a desktop that appears later is picked up.
  static std::shared_ptr<Desktop> system();

  OsLayer& os() const { return *os_; }

  // Primary first, then by X, then by Y; never empty.
  std::vector<Display> enumerateDisplays() const;

  // Captures one display as a JPEG into `jpeg` (its capacity is reused, so a
  // steady caller does not allocate). A quality outside 1..100 becomes 60; a
  // negative or unknown display id captures the primary; maxWidth <= 0 is full
  // size. The pointer is always drawn; `cursor_` is accepted for callers that pass it.
  core::Status captureScreenJpegScaledTimedOpt(int quality, int displayId, int maxWidth, bool cursor, std::string& jpeg,
                                               CaptureTiming& timing);
  JpegCapture captureScreenJpegScaledTimedOpt(int quality, int displayId, int maxWidth, bool cursor);

  // Approximate bilinear scaling instead of Catmull-Rom, for slow captures.
  void setFastScaling(bool on) { fast_.store(on, std::memory_order_relaxed); }
  bool fastScaling() const { return fast_.load(std::memory_order_relaxed); }

  // Off: every frame grabbed and encoded whole, as before only changed rows
  // were made again (for comparisons). On by default.
  void setRowCache(bool on);
  // MCU rows encoded for the last captured frame, and how many it has.
  std::pair<int, int> lastEncodedRows() const;

  core::Status injectMouse(const MouseEvent& ev) { return platform::injectMouse(*os_, ev); }
  core::Status injectKey(const KeyEvent& ev) { return platform::injectKey(*os_, ev); }
  // Releases every key and button this desktop pressed and did not release.
  void releaseKeys() { platform::releaseKeys(*os_); }

 private:
  std::shared_ptr<OsLayer> os_;
  std::atomic<bool> fast_{false};
  std::unique_ptr<detail::CapturePipeline> pipeline_;
};

}  // namespace pontis::platform
