// The operating-system sublayer behind the platform logic: monitors, raw frames,
// the pointer image and injected input. One real implementation (X11) and a
// recording fake for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace pontis::platform {

struct OsMonitor {
  int x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
};

// A captured frame: B,G,R,x bytes, top row first. Owned by the layer and valid
// until its next capture call; the logic reads it, never frees it.
struct OsFrame {
  uint8_t* pixels = nullptr;
  int width = 0, height = 0, stride = 0;
  int x = 0, y = 0;  // desktop position of the top-left pixel
};

// The pointer image: premultiplied ARGB words, placed with its top-left corner
// at (x, y) in desktop coordinates. Valid until the next call.
struct OsCursor {
  const uint32_t* argb = nullptr;
  int width = 0, height = 0;
  int x = 0, y = 0;
  uint64_t serial = 0;  // changes with the image; 0 when the layer cannot tell
};

// Rows [top, bottom) of a frame, counted from its top.
struct OsRows {
  int top = 0, bottom = 0;
};

// What a capture can say about the rows that changed since an earlier one.
struct OsDelta {
  uint64_t since = 0;           // in: the serial of the capture whose frame the caller holds; 0 for none
  std::vector<OsRows> retake;   // in: rows the caller drew over in that frame, to be grabbed again
  bool known = false;           // out: `changed` holds every row that may differ from that capture
  std::vector<OsRows> changed;  // out: ascending, disjoint
  uint64_t serial = 0;          // out: this capture's serial; 0 when no later capture can build on it
};

enum class MouseAction { kMove = 0, kDown = 1, kUp = 2 };
enum class MouseButton { kLeft = 0, kRight = 1, kMiddle = 2 };

class OsLayer {
 public:
  virtual ~OsLayer() = default;

  // Monitors in the system's own order; answers how many were written (0 on failure).
  virtual int pontisListDisplays(std::span<OsMonitor> out) = 0;
  // Result code 0 on success, 1 on failure. The monitor is picked by
  // pontisCaptureHelper from the bounds.
  virtual int pontisCaptureFast(int x, int y, int w, int h, OsFrame& out) = 0;
  virtual int pontisCaptureFallback(int x, int y, int w, int h, OsFrame& out) = 0;
  // pontisCaptureFast for a caller that holds the frame of capture `delta.since`
  // of the same monitor: says which rows may have changed since, and may then
  // grab only those and `delta.retake` into that frame's buffer, the other
  // rows keeping its bytes. This default knows nothing and grabs everything.
  virtual int pontisCaptureChanged(int x, int y, int w, int h, OsFrame& out, OsDelta& delta) {
    delta.known = false;
    delta.changed.clear();
    delta.serial = 0;
    return pontisCaptureFast(x, y, w, h, out);
  }
  // False when no pointer image is available (nothing is drawn then).
  virtual bool pontisCursor(OsCursor& out) = 0;
  // True only when the layer knows that nothing was drawn inside the monitor
  // the bounds pick since its last capture, which was of that same monitor
  // with the same geometry. Any doubt answers false. The pointer is not covered.
  virtual bool pontisUnchanged(int /*x*/, int /*y*/, int /*w*/, int /*h*/) { return false; }

  virtual void pontisMouse(double x, double y, MouseButton button, MouseAction action) = 0;
  // Lines; positive scrolls up, negative down.
  virtual void pontisScroll(int32_t amount) = 0;
  // A key by its X keysym: a named key of the table, or a typed character's own
  // keysym, which the layer produces with Shift or a spare keycode as needed.
  // Result code 0 when sent (or dropped for want of a display), 1 when no
  // keycode could be had for the keysym.
  virtual int pontisKey(uint32_t keysym, bool down) = 0;
  // Releases every key and button this layer pressed and did not release.
  virtual void pontisReleaseAll() = 0;
};

// The index (into `monitors`) whose bounds equal x, y, w, h exactly; else the
// primary (the first one when none is marked); -1 for an empty list.
int pontisCaptureHelper(std::span<const OsMonitor> monitors, int x, int y, int w, int h);

}  // namespace pontis::platform
