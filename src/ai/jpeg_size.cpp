/*
 * Walks a JPEG's marker segments from the start-of-image marker to the first frame header and
 * reads width and height from it, without touching the image data.
 */
#include "ai/jpeg_size.hpp"

namespace pontis::ai {

core::Result<JpegSize> jpegDims(std::string_view j) {
  const auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(j[i])); };
  if (j.size() < 2 || b(0) != 0xFF || b(1) != 0xD8) return core::fail("invalid JPEG format: missing SOI marker");
  size_t p = 2;
  for (;;) {
    // Fill bytes (0xFF) may precede a marker.
    while (p < j.size() && b(p) != 0xFF) ++p;
    while (p < j.size() && b(p) == 0xFF) ++p;
    if (p >= j.size()) return core::fail("unexpected EOF");
    const unsigned marker = b(p++);
    if (marker == 0xD9 || marker == 0xDA) return core::fail("invalid JPEG format: missing SOF marker");
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (p + 2 > j.size()) return core::fail("unexpected EOF");
    const size_t len = (b(p) << 8) | b(p + 1);
    if (len < 2) return core::fail("invalid JPEG format: short segment length");
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (len < 8 || p + 7 > j.size()) return core::fail("unexpected EOF");
      // p points at the two length bytes, so precision is at p+2, height at p+3 and p+4, and width
      // at p+5 and p+6, each big-endian; bytes 01 E0 02 80 there give height 480 and width 640.
      JpegSize s{static_cast<int>((b(p + 5) << 8) | b(p + 6)), static_cast<int>((b(p + 3) << 8) | b(p + 4))};
      if (s.w == 0 || s.h == 0) return core::fail("invalid JPEG format: zero image size");
      return s;
    }
    if (len > j.size() - p) return core::fail("unexpected EOF");
    p += len;
  }
}

}  // namespace pontis::ai
