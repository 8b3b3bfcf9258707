// A baseline 4:2:0 JPEG kept as one entropy-coded segment per MCU row (16
// pixel rows). Every row starts with a restart marker and the Huffman tables
// are the standard ones, so a row's segment depends only on that row's pixels:
// rows can be encoded again on their own and the frame put back together with
// the other rows' segments, byte for byte the JPEG a whole encode would give.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace pontis::platform::detail {

enum class PixelOrder { kRgbx, kBgrx };  // 4 bytes per pixel; the fourth is ignored

class RowJpeg {
 public:
  static constexpr int kMcuRows = 16;  // pixel rows per MCU row at 4:2:0

  RowJpeg();
  ~RowJpeg();
  RowJpeg(const RowJpeg&) = delete;
  RowJpeg& operator=(const RowJpeg&) = delete;

  // Encodes every row of the image.
  core::Status encodeAll(const uint8_t* pixels, int width, int height, int stride, PixelOrder order, int quality);
  // Encodes again the MCU rows whose flag is set in `rows` (one per MCU row)
  // and keeps the segments of the others. Needs an earlier encodeAll of the
  // same geometry, order and quality (fits()).
  core::Status encodeRows(const uint8_t* pixels, int stride, const std::vector<uint8_t>& rows);

  bool fits(int width, int height, PixelOrder order, int quality) const {
    return valid_ && width == width_ && height == height_ && order == order_ && quality == quality_;
  }
  int mcuRowCount() const { return int(segments_.size()); }
  // The whole JPEG: header, the segments with their restart markers numbered
  // for their place, end of image.
  void assemble(std::string& out) const;
  // Bytes of the frame assemble() would write.
  size_t frameSize() const;
  void reset() { valid_ = false; }

 private:
  // Compresses the listed MCU rows (ascending) as one image of their height
  // and stores its segments in their places; the header too when `all`.
  core::Status compress(const uint8_t* pixels, int stride, const std::vector<int>& rows, bool all);

  struct Codec;  // the libjpeg compressor, kept across images
  std::unique_ptr<Codec> codec_;
  bool valid_ = false;
  int width_ = 0, height_ = 0, quality_ = 0;
  PixelOrder order_ = PixelOrder::kRgbx;
  std::string header_;                 // SOI up to the end of the SOS segment
  std::vector<std::string> segments_;  // per MCU row, markers excluded
  std::vector<uint8_t> out_;           // the compressor's output, reused
  std::vector<const uint8_t*> lines_;
  std::vector<int> list_;
};

}  // namespace pontis::platform::detail
