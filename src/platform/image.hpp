// Pixel conversion, scaling and JPEG encoding of captured frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace pontis::platform {

// R,G,B,A bytes, top row first, rows of width × 4 bytes.
struct RgbaImage {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// B,G,R,x source (stride defaults to width × 4) to RGBA with alpha 255.
RgbaImage bgraToRgba(const uint8_t* pixels, int width, int height, int stride = 0);

// The image unchanged when width <= 0 or >= its width; otherwise a copy scaled
// to `width` × max(1, height × width / image width): Catmull-Rom, or
// approximate bilinear when `fast`.
RgbaImage downscaleRgba(const RgbaImage& image, int width, bool fast = false);

// A baseline 4:2:0 JPEG with the standard tables and a restart marker before
// every MCU row, as the capture pipeline makes them; a quality outside 1..100
// becomes 60.
core::Result<std::string> encodeJpeg(const RgbaImage& image, int quality);

int clampQuality(int quality);
int scaledHeight(int srcWidth, int srcHeight, int width);

namespace detail {

enum class Kernel { kCatmullRom, kBilinear };

// A separable resampler between fixed sizes; the tap tables are built once and
// the working buffers are reused, so repeated runs do not allocate.
class Resampler {
 public:
  // simd: use the AVX2 loops (when the processor has them); both give the same bytes.
  Resampler(int srcW, int srcH, int dstW, int dstH, Kernel kernel, bool simd = true);
  // src: 4 bytes per pixel. swizzle: src is B,G,R,x and dst gets R,G,B,255;
  // otherwise the four channels pass through.
  void run(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, bool swizzle) {
    runRows(src, srcStride, dst, dstStride, swizzle, 0, dstH_);
  }
  // Only the output rows [from, to); dst still points at output row 0.
  void runRows(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, bool swizzle, int from, int to);
  // The output rows [first, last) whose taps read a source row in [top, bottom); empty when none.
  std::pair<int, int> outputRowsReading(int top, int bottom) const;
  bool fits(int srcW, int srcH, int dstW, int dstH, Kernel kernel) const {
    return srcW == srcW_ && srcH == srcH_ && dstW == dstW_ && dstH == dstH_ && kernel == kernel_;
  }

 private:
  struct Taps {
    int n = 0;
    std::vector<int32_t> start;
    std::vector<int16_t> weights;  // n per output index, summing to 1 << 14
  };
  static Taps makeTaps(int in, int out, Kernel kernel);

  int srcW_, srcH_, dstW_, dstH_;
  Kernel kernel_;
  bool simd_;
  Taps h_, v_;
  std::vector<uint8_t> mid_;  // one vertically filtered row
  std::vector<const uint8_t*> rows_;
  std::vector<int32_t> hPairs_;  // horizontal weights as int16 pairs, per pair of outputs
};

// The reusable state of the capture pipeline: scaler, encoder and buffers.
class Encoder {
 public:
  Encoder();
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Scales (when width is in 1..srcW-1) a B,G,R,x frame and encodes it into `out`.
  // Times the scaling (with the fused conversion) and the encoding.
  core::Status encodeFrame(const uint8_t* bgrx, int w, int h, int stride, int maxWidth, bool fast, int quality,
                           std::string& out, std::chrono::nanoseconds& resize, std::chrono::nanoseconds& jpeg);
  // Encodes 4-byte pixels with the given TurboJPEG pixel format.
  core::Status encode(const uint8_t* pixels, int w, int h, int stride, int tjFormat, int quality, std::string& out);

 private:
  void* tj_ = nullptr;
  unsigned char* buf_ = nullptr;
  unsigned long bufCap_ = 0;
  std::unique_ptr<Resampler> resampler_;
  std::vector<uint8_t> scaled_;
};

}  // namespace detail
}  // namespace pontis::platform
