// Scale and encode a captured frame, again only where it changed: the scaled
// picture and the JPEG's per-row segments of the previous frame are kept, and
// the source rows that changed are mapped through the scaler's taps to the
// output rows, then to the MCU rows, that must be made again.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/image.hpp"
#include "platform/jpeg_rows.hpp"
#include "platform/os_layer.hpp"

namespace pontis::platform::detail {

class RowEncoder {
 public:
  struct Times {
    std::chrono::nanoseconds resize{0}, jpeg{0};
  };

  // Scales (when maxWidth is in 1..w-1) a B,G,R,x frame and encodes it whole.
  core::Status encodeAll(const uint8_t* bgrx, int w, int h, int stride, int maxWidth, bool fast, int quality,
                         std::string& out, Times& times);
  // The same bytes encodeAll would give for this frame, when it differs from
  // the previous one only in the `changed` source rows. Encodes whole when the
  // previous frame was of other settings or geometry.
  core::Status encodeChanged(const uint8_t* bgrx, int w, int h, int stride, int maxWidth, bool fast, int quality,
                             std::span<const OsRows> changed, std::string& out, Times& times);
  void reset() { jpeg_.reset(); }
  // The last frame again.
  void assemble(std::string& out) const { jpeg_.assemble(out); }

  // MCU rows encoded by the last call, and how many the frame has.
  int lastEncodedRows() const { return lastEncoded_; }
  int mcuRowCount() const { return jpeg_.mcuRowCount(); }

 private:
  struct Geometry {
    int w = 0, h = 0, ow = 0, oh = 0;
    Kernel kernel = Kernel::kCatmullRom;
    bool scaled() const { return ow != w; }
  };
  Geometry geometryFor(int w, int h, int maxWidth, bool fast) const;
  void prepare(const Geometry& g);
  // The output rows the changed source rows reach, as flags per output row.
  void markOutputRows(const Geometry& g, std::span<const OsRows> changed);

  Geometry geo_;
  std::unique_ptr<Resampler> resampler_;
  std::vector<uint8_t> scaled_;   // R,G,B,A of the previous frame, when scaled
  std::vector<uint8_t> outRows_;  // per output row: to be made again
  std::vector<uint8_t> mcuRows_;  // per MCU row: to be encoded again
  RowJpeg jpeg_;
  int lastEncoded_ = 0;
};

}  // namespace pontis::platform::detail
