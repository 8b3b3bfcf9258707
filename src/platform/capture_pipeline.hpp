// The capture of one display as a width-limited JPEG: grab, pointer, scale,
// encode, with the last good frame handed out again while nothing changed, and
// only the rows that changed (drawing, the pointer) grabbed, scaled and encoded
// again when something did.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/error.hpp"
#include "platform/display.hpp"
#include "platform/image.hpp"
#include "platform/os_layer.hpp"
#include "platform/row_encoder.hpp"

namespace pontis::platform::detail {

// What the pointer adds to a frame at (fx, fy, fw, fh): nothing when absent or
// wholly outside it.
struct PointerState {
  bool shown = false;
  int x = 0, y = 0, w = 0, h = 0;
  uint64_t serial = 0;

  static PointerState of(bool has, const OsCursor& c, int fx, int fy, int fw, int fh);
  // Equal and known: an unknown image (serial 0) may have changed.
  bool sameAs(const PointerState& o) const;
};

// The last good capture and what it was made from.
struct LastCapture {
  bool valid = false;
  int quality = 0, displayId = 0, maxWidth = 0;
  bool cursor = false, fast = false;
  int bx = 0, by = 0, bw = 0, bh = 0;  // the bounds asked of the layer
  int fx = 0, fy = 0, fw = 0, fh = 0;  // the frame it gave
  PointerState pointer;
  uint64_t serial = 0;  // the layer's serial of the grab, for the next one to build on
  std::string jpeg;     // without the row cache; capacity kept across captures
};

class CapturePipeline {
 public:
  core::Status capture(OsLayer& os, int quality, int displayId, int maxWidth, bool cursor, bool fast, std::string& jpeg,
                       CaptureTiming& timing);
  // Off: every frame grabbed and encoded whole, without restart markers, as
  // before rows were kept (for comparisons). On by default.
  void setRowCache(bool on);
  // MCU rows encoded for the last frame, and how many it has (0 for a reused frame).
  std::pair<int, int> lastEncodedRows() const {
    std::lock_guard lock(mu_);
    return lastRows_;
  }

 private:
  bool reuseLast(OsLayer& os, int quality, int displayId, int maxWidth, bool cursor, bool fast, int bx, int by, int bw,
                 int bh);

  bool sameSettings(int quality, int displayId, int maxWidth, bool cursor, bool fast, int bx, int by, int bw,
                    int bh) const;

  mutable std::mutex mu_;
  bool rowCache_ = true;
  Encoder encoder_;
  RowEncoder rows_;
  OsDelta delta_;
  std::vector<OsRows> changed_;
  std::pair<int, int> lastRows_{0, 0};
  LastCapture last_;
};

}  // namespace pontis::platform::detail
