// Decoding JPEGs in tests.
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pontis::platform::testing {

struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes per pixel
  bool ok = false;
  const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

inline Decoded decodeJpeg(const std::string& jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int sub = 0, cs = 0;
  auto* p = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(h, p, jpeg.size(), &d.width, &d.height, &sub, &cs) == 0) {
    d.rgb.resize(size_t(d.width) * d.height * 3);
    d.ok = tjDecompress2(h, p, jpeg.size(), d.rgb.data(), d.width, d.width * 3, d.height, TJPF_RGB, 0) == 0;
  }
  tjDestroy(h);
  return d;
}

// Within `tol` of the colour 0xRRGGBB in every channel.
inline bool near(const uint8_t* px, uint32_t rgb, int tol = 12) {
  const int want[3] = {int(rgb >> 16) & 255, int(rgb >> 8) & 255, int(rgb) & 255};
  for (int c = 0; c < 3; c++) {
    if (std::abs(int(px[c]) - want[c]) > tol) return false;
  }
  return true;
}

}  // namespace pontis::platform::testing
