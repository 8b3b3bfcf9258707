#include "platform/row_encoder.hpp"

#include <algorithm>

namespace pontis::platform::detail {
namespace {
using Clock = std::chrono::steady_clock;
}

RowEncoder::Geometry RowEncoder::geometryFor(int w, int h, int maxWidth, bool fast) const {
  Geometry g{w, h, w, h, fast ? Kernel::kBilinear : Kernel::kCatmullRom};
  if (maxWidth > 0 && maxWidth < w) {
    g.ow = maxWidth;
    g.oh = scaledHeight(w, h, maxWidth);
  }
  return g;
}

void RowEncoder::prepare(const Geometry& g) {
  if (g.scaled()) {
    if (!resampler_ || !resampler_->fits(g.w, g.h, g.ow, g.oh, g.kernel)) {
      resampler_ = std::make_unique<Resampler>(g.w, g.h, g.ow, g.oh, g.kernel);
    }
    if (scaled_.size() < size_t(g.ow) * g.oh * 4) scaled_.resize(size_t(g.ow) * g.oh * 4);
  }
  geo_ = g;
}

core::Status RowEncoder::encodeAll(const uint8_t* bgrx, int w, int h, int stride, int maxWidth, bool fast, int quality,
                                   std::string& out, Times& times) {
  jpeg_.reset();
  if (!bgrx || w <= 0 || h <= 0) return core::fail("jpeg: empty image");
  const auto t0 = Clock::now();
  const Geometry g = geometryFor(w, h, maxWidth, fast);
  prepare(g);
  const uint8_t* pixels = bgrx;
  int pstride = stride;
  PixelOrder order = PixelOrder::kBgrx;
  if (g.scaled()) {
    resampler_->run(bgrx, stride, scaled_.data(), g.ow * 4, true);
    pixels = scaled_.data(), pstride = g.ow * 4, order = PixelOrder::kRgbx;
  }
  const auto t1 = Clock::now();
  auto st = jpeg_.encodeAll(pixels, g.ow, g.oh, pstride, order, quality);
  if (st) jpeg_.assemble(out);
  times.resize = t1 - t0;
  times.jpeg = Clock::now() - t1;
  lastEncoded_ = jpeg_.mcuRowCount();
  return st;
}

void RowEncoder::markOutputRows(const Geometry& g, std::span<const OsRows> changed) {
  outRows_.assign(size_t(g.oh), 0);
  for (const auto& r : changed) {
    const int top = std::max(0, r.top), bottom = std::min(g.h, r.bottom);
    if (top >= bottom) continue;
    int first = top, last = bottom;
    if (g.scaled()) std::tie(first, last) = resampler_->outputRowsReading(top, bottom);
    std::fill(outRows_.begin() + first, outRows_.begin() + last, 1);
  }
}

core::Status RowEncoder::encodeChanged(const uint8_t* bgrx, int w, int h, int stride, int maxWidth, bool fast,
                                       int quality, std::span<const OsRows> changed, std::string& out, Times& times) {
  const Geometry g = geometryFor(w, h, maxWidth, fast);
  const bool scaled = g.scaled();
  if (!bgrx ||
      !(g.w == geo_.w && g.h == geo_.h && g.ow == geo_.ow && g.oh == geo_.oh && (!scaled || g.kernel == geo_.kernel) &&
        jpeg_.fits(g.ow, g.oh, scaled ? PixelOrder::kRgbx : PixelOrder::kBgrx, quality))) {
    return encodeAll(bgrx, w, h, stride, maxWidth, fast, quality, out, times);
  }
  const auto t0 = Clock::now();
  markOutputRows(g, changed);
  mcuRows_.assign(size_t(jpeg_.mcuRowCount()), 0);
  for (int oy = 0; oy < g.oh;) {
    if (!outRows_[size_t(oy)]) {
      oy++;
      continue;
    }
    int end = oy;
    while (end < g.oh && outRows_[size_t(end)]) end++;
    if (scaled) resampler_->runRows(bgrx, stride, scaled_.data(), g.ow * 4, true, oy, end);
    for (int r = oy / RowJpeg::kMcuRows; r <= (end - 1) / RowJpeg::kMcuRows; r++) mcuRows_[size_t(r)] = 1;
    oy = end;
  }
  const auto t1 = Clock::now();
  auto st = scaled ? jpeg_.encodeRows(scaled_.data(), g.ow * 4, mcuRows_) : jpeg_.encodeRows(bgrx, stride, mcuRows_);
  if (st) jpeg_.assemble(out);
  times.resize = t1 - t0;
  times.jpeg = Clock::now() - t1;
  lastEncoded_ = int(std::count(mcuRows_.begin(), mcuRows_.end(), 1));
  return st;
}

}  // namespace pontis::platform::detail
