// Conversion, scaling and encoding. The scaler is a separable fixed-point
// filter (14-bit weights), vertical pass first, one row at a time; an AVX2 path
// and a portable path compute the same integers.
#include "platform/image.hpp"

#include <immintrin.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/display.hpp"
#include "platform/jpeg_rows.hpp"

namespace pontis::platform {
namespace detail {
namespace {

// Weights are scaled by 1 << 14 = 16384, so a weight of 1.0 is kOne; kRound is half of that, added
// before the shift so results round to nearest.
constexpr int kShift = 14;
constexpr int kOne = 1 << kShift;
constexpr int kRound = 1 << (kShift - 1);
constexpr int kRowPad = 32;  // the paired horizontal taps may read one pixel past a row

// Catmull-Rom's negative lobes can push a sum below 0 or above 255, so the shifted value saturates
// instead of wrapping.
inline uint8_t clamp8(int32_t acc) {
  int32_t v = acc >> kShift;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Bilinear is the triangle 1 - |x|; the other kernel is the Catmull-Rom cubic, e.g. x = 0.5 gives
// 1.5·0.125 - 2.5·0.25 + 1 = 0.5625, and zero from |x| >= 2.
double kernelValue(Kernel k, double x) {
  x = std::fabs(x);
  if (k == Kernel::kBilinear) return std::max(0.0, 1.0 - x);
  if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
  if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
  return 0;
}

// Asked once; the function-local static caches the answer for every later call.
bool haveAvx2() {
  static const bool kYes = __builtin_cpu_supports("avx2");
  return kYes;
}

// Packs two int16 weights into one 32-bit lane, a in the low half, so pmaddwd on interleaved (tap
// k, tap k+1) values multiplies by (a, b) and adds both products.
inline int32_t pairWeight(int16_t a, int16_t b) {
  return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16) | static_cast<uint16_t>(a));
}

// out[x] = clamp(sum_k w[k] * rows[k][x]) for x < len.
void verticalPortable(const uint8_t* const* rows, const int16_t* w, int n, int from, int len, uint8_t* out) {
  // Accumulators live on the stack in chunks of 256 columns, each starting at kRound; from lets
  // the AVX2 path hand over only its tail of fewer than 32 bytes.
  constexpr int kChunk = 256;
  int32_t acc[kChunk];
  for (int x0 = from; x0 < len; x0 += kChunk) {
    const int m = std::min(kChunk, len - x0);
    for (int x = 0; x < m; x++) acc[x] = kRound;
    for (int k = 0; k < n; k++) {
      const uint8_t* s = rows[k] + x0;
      const int32_t wk = w[k];
      for (int x = 0; x < m; x++) acc[x] += wk * s[x];
    }
    for (int x = 0; x < m; x++) out[x0 + x] = clamp8(acc[x]);
  }
}

// 32 bytes per step, taps taken two rows at a time into four accumulators of eight int32 each;
// with an odd tap count the last row is paired with itself under a zero weight, so it is read
// twice but counted once.
__attribute__((target("avx2"))) void verticalAvx2(const uint8_t* const* rows, const int16_t* w, int n, int len,
                                                  uint8_t* out) {
  int x = 0;
  const __m256i round = _mm256_set1_epi32(kRound);
  for (; x + 32 <= len; x += 32) {
    __m256i a0 = round, a1 = round, a2 = round, a3 = round;
    for (int k = 0; k < n; k += 2) {
      const bool pair = k + 1 < n;
      const __m256i wp = _mm256_set1_epi32(pairWeight(w[k], pair ? w[k + 1] : 0));
      const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + x));
      const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[pair ? k + 1 : k] + x));
      // Bytes of the two rows interleaved, widened to 16 bits: pmaddwd sums both taps.
      const __m256i lo = _mm256_unpacklo_epi8(p, q);
      const __m256i hi = _mm256_unpackhi_epi8(p, q);
      const __m256i zero = _mm256_setzero_si256();
      a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), wp));
      a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), wp));
      a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), wp));
      a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), wp));
    }
    // The arithmetic shift keeps negative sums negative, and the signed then unsigned saturating
    // packs clamp to 0..255 exactly as clamp8 does.
    a0 = _mm256_srai_epi32(a0, kShift);
    a1 = _mm256_srai_epi32(a1, kShift);
    a2 = _mm256_srai_epi32(a2, kShift);
    a3 = _mm256_srai_epi32(a3, kShift);
    // The unpacks and packs work within 128-bit lanes and undo each other's order.
    const __m256i lo16 = _mm256_packs_epi32(a0, a1);
    const __m256i hi16 = _mm256_packs_epi32(a2, a3);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_packus_epi16(lo16, hi16));
  }
  verticalPortable(rows, w, n, x, len, out);
}

// With swizzle, c0..c3 are B,G,R,x sums and the pixel is stored as R,G,B with alpha 255; otherwise
// the channels keep their order. memcpy of the uint32 puts its low byte first in memory on x86.
inline uint32_t finishPixel(int32_t c0, int32_t c1, int32_t c2, int32_t c3, bool swizzle) {
  if (swizzle) {
    return uint32_t(clamp8(c2)) | uint32_t(clamp8(c1)) << 8 | uint32_t(clamp8(c0)) << 16 | 0xff000000u;
  }
  return uint32_t(clamp8(c0)) | uint32_t(clamp8(c1)) << 8 | uint32_t(clamp8(c2)) << 16 | uint32_t(clamp8(c3)) << 24;
}

// For each output pixel in [from, to), reads n pixels from start[ox] in the vertically filtered
// row and sums every channel with that pixel's own weight row.
void horizontalPortable(const uint8_t* mid, const int32_t* start, const int16_t* w, int n, int from, int to,
                        uint8_t* dst, bool swizzle) {
  for (int ox = from; ox < to; ox++) {
    const int16_t* wx = w + size_t(ox) * n;
    const uint8_t* s = mid + size_t(start[ox]) * 4;
    int32_t c0 = kRound, c1 = kRound, c2 = kRound, c3 = kRound;
    for (int k = 0; k < n; k++) {
      c0 += wx[k] * s[k * 4 + 0];
      c1 += wx[k] * s[k * 4 + 1];
      c2 += wx[k] * s[k * 4 + 2];
      c3 += wx[k] * s[k * 4 + 3];
    }
    const uint32_t px = finishPixel(c0, c1, c2, c3, swizzle);
    std::memcpy(dst + size_t(ox) * 4, &px, 4);
  }
}

// Two output pixels per step, one in each 128-bit lane; taps in pairs.
__attribute__((target("avx2"))) void horizontalAvx2(const uint8_t* mid, const int32_t* start, const int32_t* pairs,
                                                    int npairs, int dstW, uint8_t* dst, bool swizzle) {
  // The shuffle puts each channel of tap j beside the same channel of tap j+1, for both loaded
  // pixels; in swizzle mode it takes bytes 2, 1, 0, 3, so the B,G,R to R,G,B swap happens here at
  // no extra cost.
  const __m128i interleave = swizzle ? _mm_setr_epi8(2, 6, 1, 5, 0, 4, 3, 7, 10, 14, 9, 13, 8, 12, 11, 15)
                                     : _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i round = _mm256_set1_epi32(kRound);
  // ORed in after packing: forces alpha to 255 only when swizzling, and leaves the fourth channel
  // untouched otherwise.
  const __m128i opaque = _mm_set1_epi32(swizzle ? int32_t(0xff000000u) : 0);
  int ox = 0;
  // Only whole pairs of outputs are done here; an odd last pixel is left to horizontalPortable.
  // Each tap pair loads 8 bytes, and when n is odd the zero second weight cancels the extra pixel.
  for (; ox + 2 <= dstW; ox += 2) {
    const uint8_t* s0 = mid + size_t(start[ox]) * 4;
    const uint8_t* s1 = mid + size_t(start[ox + 1]) * 4;
    // hPairs_ holds, per output pair and tap pair, 8 int32: four copies of the left pixel's weight
    // pair, then four of the right's, matching the two 128-bit lanes that each hold one output's 4
    // channels × 2 taps.
    const int32_t* wp = pairs + size_t(ox / 2) * npairs * 8;
    __m256i acc = round;
    for (int j = 0; j < npairs; j++) {
      const __m128i two = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s0 + j * 8)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s1 + j * 8)));
      const __m256i px = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(two, interleave));
      acc = _mm256_add_epi32(acc,
                             _mm256_madd_epi16(px, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wp + j * 8))));
    }
    acc = _mm256_srai_epi32(acc, kShift);
    // After the shift, lane 0 holds the four channel sums of pixel ox and lane 1 those of ox+1;
    // the two packs turn them into 8 bytes, written as two adjacent pixels.
    const __m128i packed32 = _mm_packs_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    const __m128i bytes = _mm_or_si128(_mm_packus_epi16(packed32, packed32), opaque);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + size_t(ox) * 4), bytes);
  }
  (void)ox;
}

}  // namespace

// Per output index: the first source index of its window and n fixed-point weights that sum to
// exactly kOne.
Resampler::Taps Resampler::makeTaps(int in, int out, Kernel kernel) {
  Taps t;
  const double scale = double(in) / out;
  // Catmull-Rom widens with the scale factor so that shrinking filters out detail
  // instead of aliasing; the fast kernel stays two taps wide.
  const double fs = kernel == Kernel::kCatmullRom ? std::max(1.0, scale) : 1.0;
  const double support = (kernel == Kernel::kCatmullRom ? 2.0 : 1.0) * fs;
  // Window width is twice the rounded-up support, capped at the input size; e.g. 1920 to 960 with
  // Catmull-Rom: scale 2, fs 2, support 4, n 8; bilinear keeps n 2.
  t.n = std::min(in, int(std::ceil(support)) * 2);
  t.start.resize(out);
  t.weights.assign(size_t(out) * t.n, 0);
  std::vector<double> f(t.n);
  for (int o = 0; o < out; o++) {
    // Centre of output pixel o in source coordinates with pixel centres aligned; with scale 2, o =
    // 0 gives c = 0.5 and left = floor(0.5 - 4) + 1 = -3.
    const double c = (o + 0.5) * scale - 0.5;
    const int left = int(std::floor(c - support)) + 1;
    // Shifts the window inside the image so all n reads are in range; this relies on n <= in,
    // which the cap above keeps.
    const int st = std::clamp(left, 0, in - t.n);
    t.start[o] = st;
    std::fill(f.begin(), f.end(), 0.0);
    double sum = 0;
    for (int k = 0; k < t.n; k++) {
      const double v = kernelValue(kernel, (left + k - c) / fs);
      const int i = std::clamp(left + k, st, st + t.n - 1);  // edges fold onto the border pixel
      f[i - st] += v;
      // Dividing by this total below makes the weights sum to 1 before rounding; the widened
      // kernel's raw values sum to roughly fs.
      sum += v;
    }
    // Rounding can leave the integers off by a little; the remainder goes to the largest-magnitude
    // weight, e.g. a sum of 16383 adds 1 to it, so flat areas keep their exact value.
    int isum = 0, big = 0;
    int16_t* w = &t.weights[size_t(o) * t.n];
    for (int k = 0; k < t.n; k++) {
      w[k] = int16_t(std::lround(f[k] / sum * kOne));
      isum += w[k];
      if (std::abs(w[k]) > std::abs(w[big])) big = k;
    }
    w[big] = int16_t(w[big] + (kOne - isum));
  }
  return t;
}

// AVX2 is used only when asked for and present. h_ and v_ are declared before mid_ and rows_, so
// v_.n is ready here; mid_ holds one row of srcW 4-byte pixels plus padding, rows_ one pointer per
// vertical tap.
Resampler::Resampler(int srcW, int srcH, int dstW, int dstH, Kernel kernel, bool simd)
    : srcW_(srcW),
      srcH_(srcH),
      dstW_(dstW),
      dstH_(dstH),
      kernel_(kernel),
      simd_(simd && haveAvx2()),
      h_(makeTaps(srcW, dstW, kernel)),
      v_(makeTaps(srcH, dstH, kernel)),
      mid_(size_t(srcW) * 4 + kRowPad),
      rows_(size_t(v_.n)) {
  // Horizontal weights as int16 pairs, laid out per pair of output pixels for the AVX2 path.
  const int npairs = (h_.n + 1) / 2;
  // One block of npairs × 8 int32 per pair of outputs; with an odd dstW the right half of the last
  // block stays zero.
  hPairs_.assign(size_t((dstW + 1) / 2) * npairs * 8 + 8, 0);
  for (int ox = 0; ox < dstW; ox++) {
    const int16_t* w = &h_.weights[size_t(ox) * h_.n];
    for (int j = 0; j < npairs; j++) {
      const int16_t a = w[2 * j];
      const int16_t b = 2 * j + 1 < h_.n ? w[2 * j + 1] : 0;
      // E.g. ox = 3, j = 1, npairs = 4: block (1·4 + 1)·8 = 40, right half, so entries 44..47.
      int32_t* dst = &hPairs_[(size_t(ox / 2) * npairs + j) * 8 + (ox % 2) * 4];
      std::fill(dst, dst + 4, pairWeight(a, b));
    }
  }
}

std::pair<int, int> Resampler::outputRowsReading(int top, int bottom) const {
  // The tap windows start at non-decreasing rows and are all v_.n rows tall.
  const auto& st = v_.start;
  // Output row o reads rows [start[o], start[o] + n), which meets [top, bottom) when start[o] >
  // top - n and start[o] < bottom; with n 4, top 10, bottom 12 that is start in 7..11.
  const int first = int(std::upper_bound(st.begin(), st.end(), top - v_.n) - st.begin());
  const int last = int(std::lower_bound(st.begin(), st.end(), bottom) - st.begin());
  return first < last ? std::pair{first, last} : std::pair{0, 0};
}

void Resampler::runRows(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, bool swizzle, int from,
                        int to) {
  const bool avx2 = simd_;
  const int rowLen = srcW_ * 4;
  const uint8_t** rows = rows_.data();
  const int vn = v_.n;
  const int npairs = (h_.n + 1) / 2;
  for (int oy = std::max(0, from); oy < std::min(to, dstH_); oy++) {
    // The vertical pass filters the full row width into mid_ first; the horizontal pass then reads
    // only from mid_, so each output row costs one buffer.
    for (int k = 0; k < vn; k++) rows[k] = src + size_t(v_.start[oy] + k) * srcStride;
    const int16_t* wy = &v_.weights[size_t(oy) * v_.n];
    if (avx2) {
      verticalAvx2(rows, wy, vn, rowLen, mid_.data());
    } else {
      verticalPortable(rows, wy, vn, 0, rowLen, mid_.data());
    }
    uint8_t* out = dst + size_t(oy) * dstStride;
    int done = 0;
    if (avx2) {
      horizontalAvx2(mid_.data(), h_.start.data(), hPairs_.data(), npairs, dstW_, out, swizzle);
      // E.g. dstW_ = 7: AVX2 writes pixels 0..5 and the portable loop writes pixel 6.
      done = dstW_ & ~1;
    }
    horizontalPortable(mid_.data(), h_.start.data(), h_.weights.data(), h_.n, done, dstW_, out, swizzle);
  }
}

// tjInitCompress may return null; encode then reports the encoder as unavailable instead of using
// it.
Encoder::Encoder() : tj_(tjInitCompress()) {}

Encoder::~Encoder() {
  if (buf_) tjFree(buf_);
  if (tj_) tjDestroy(tj_);
}

core::Status Encoder::encode(const uint8_t* pixels, int w, int h, int stride, int tjFormat, int quality,
                             std::string& out) {
  if (!tj_) return core::fail("jpeg: encoder unavailable");
  if (w <= 0 || h <= 0) return core::fail("jpeg: empty image");
  // The worst-case 4:2:0 size; the buffer only grows and is kept across calls, and NOREALLOC below
  // makes TurboJPEG write into it as allocated.
  const unsigned long need = tjBufSize(w, h, TJSAMP_420);
  if (need > bufCap_) {
    if (buf_) tjFree(buf_);
    buf_ = tjAlloc(int(need));
    bufCap_ = buf_ ? need : 0;
    if (!buf_) return core::fail("jpeg: out of memory");
  }
  // In: the capacity; out: the bytes actually written, which the copy below uses.
  unsigned long size = bufCap_;
  if (tjCompress2(tj_, pixels, w, stride, h, tjFormat, &buf_, &size, TJSAMP_420, clampQuality(quality),
                  TJFLAG_NOREALLOC) != 0) {
    return core::fail(std::string("jpeg: ") + tjGetErrorStr2(tj_));
  }
  out.assign(reinterpret_cast<const char*>(buf_), size);
  return core::ok();
}

core::Status Encoder::encodeFrame(const uint8_t* bgrx, int w, int h, int stride, int maxWidth, bool fast, int quality,
                                  std::string& out, std::chrono::nanoseconds& resize, std::chrono::nanoseconds& jpeg) {
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  const uint8_t* pixels = bgrx;
  int ow = w, oh = h, ostride = stride, format = TJPF_BGRX;
  // Scales only for maxWidth in 1..w-1; otherwise the B,G,R,x frame goes to the encoder as it is.
  if (maxWidth > 0 && maxWidth < w) {
    ow = maxWidth;
    oh = scaledHeight(w, h, maxWidth);
    const Kernel k = fast ? Kernel::kBilinear : Kernel::kCatmullRom;
    // The scaler and its tap tables are rebuilt only when the sizes or the kernel change.
    if (!resampler_ || !resampler_->fits(w, h, ow, oh, k)) resampler_ = std::make_unique<Resampler>(w, h, ow, oh, k);
    if (scaled_.size() < size_t(ow) * oh * 4) scaled_.resize(size_t(ow) * oh * 4);
    // Swizzling converts to R,G,B,255 in the same pass, hence the RGBA format and the tight ow × 4
    // stride.
    resampler_->run(bgrx, stride, scaled_.data(), ow * 4, true);
    pixels = scaled_.data();
    ostride = ow * 4;
    format = TJPF_RGBA;
  }
  auto t1 = Clock::now();
  auto st = encode(pixels, ow, oh, ostride, format, quality, out);
  auto t2 = Clock::now();
  resize = t1 - t0;
  jpeg = t2 - t1;
  return st;
}

}  // namespace detail

// Any value outside 1..100, e.g. 0 or 101, becomes 60.
int clampQuality(int quality) { return quality < 1 || quality > 100 ? 60 : quality; }

int scaledHeight(int srcWidth, int srcHeight, int width) {
  // The product is taken in 64 bits so large sizes do not overflow; e.g. 1920×1080 at width 1280
  // gives 720, and the result is at least 1.
  return std::max(1, int(int64_t(srcHeight) * width / srcWidth));
}

RgbaImage bgraToRgba(const uint8_t* pixels, int width, int height, int stride) {
  RgbaImage img;
  if (width <= 0 || height <= 0 || !pixels) return img;
  // A stride of zero or less means rows are packed tightly.
  if (stride <= 0) stride = width * 4;
  img.width = width;
  img.height = height;
  img.pixels.resize(size_t(width) * height * 4);
  for (int y = 0; y < height; y++) {
    const uint8_t* s = pixels + size_t(y) * stride;
    uint8_t* d = img.pixels.data() + size_t(y) * width * 4;
    for (int x = 0; x < width; x++) {
      d[x * 4 + 0] = s[x * 4 + 2];
      d[x * 4 + 1] = s[x * 4 + 1];
      d[x * 4 + 2] = s[x * 4 + 0];
      d[x * 4 + 3] = 255;
    }
  }
  return img;
}

RgbaImage downscaleRgba(const RgbaImage& image, int width, bool fast) {
  if (width <= 0 || width >= image.width || image.height <= 0) return image;
  RgbaImage out;
  out.width = width;
  out.height = scaledHeight(image.width, image.height, width);
  out.pixels.resize(size_t(out.width) * out.height * 4);
  detail::Resampler r(image.width, image.height, out.width, out.height,
                      fast ? detail::Kernel::kBilinear : detail::Kernel::kCatmullRom);
  // No swizzle: the image is already RGBA, so the four channels pass through.
  r.run(image.pixels.data(), image.width * 4, out.pixels.data(), out.width * 4, false);
  return out;
}

core::Result<std::string> encodeJpeg(const RgbaImage& image, int quality) {
  // Encoded row by row with restart markers and assembled into one file, the same layout the
  // capture pipeline produces.
  detail::RowJpeg enc;
  auto st = enc.encodeAll(image.pixels.data(), image.width, image.height, image.width * 4, detail::PixelOrder::kRgbx,
                          clampQuality(quality));
  if (!st) return std::unexpected(st.error());
  std::string out;
  enc.assemble(out);
  return out;
}

}  // namespace pontis::platform
