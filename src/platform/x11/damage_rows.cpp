#include "platform/x11/damage_rows.hpp"

#include <algorithm>

namespace pontis::platform::x11 {

bool intersects(const DrawnRect& r, const OsMonitor& m) {
  return r.width > 0 && r.height > 0 && r.x < m.x + m.width && m.x < r.x + r.width && r.y < m.y + m.height &&
         m.y < r.y + r.height;
}

bool markDrawnRows(std::span<const DrawnRect> rects, const OsMonitor& m, std::vector<uint8_t>& rowFlags) {
  bool any = false;
  for (const auto& r : rects) {
    if (!intersects(r, m)) continue;
    any = true;
    const int top = std::max(0, r.y - m.y);
    const int bottom = std::min(m.height, r.y + r.height - m.y);
    if (size_t(bottom) <= rowFlags.size() && top < bottom) {
      std::fill(rowFlags.begin() + top, rowFlags.begin() + bottom, 1);
    }
  }
  return any;
}

void flaggedRows(const std::vector<uint8_t>& rowFlags, std::vector<OsRows>& out) {
  out.clear();
  for (size_t y = 0; y < rowFlags.size();) {
    if (!rowFlags[y]) {
      y++;
      continue;
    }
    size_t end = y;
    while (end < rowFlags.size() && rowFlags[end]) end++;
    out.push_back({int(y), int(end)});
    y = end;
  }
}

bool planBands(std::vector<OsRows>& bands, int height, double share) {
  for (auto& b : bands) b = {std::max(0, b.top), std::min(height, b.bottom)};
  std::erase_if(bands, [](const OsRows& b) { return b.top >= b.bottom; });
  std::sort(bands.begin(), bands.end(), [](const OsRows& a, const OsRows& b) { return a.top < b.top; });
  size_t n = 0;
  for (const auto& b : bands) {
    if (n > 0 && b.top <= bands[n - 1].bottom + kBandRowCost) {
      bands[n - 1].bottom = std::max(bands[n - 1].bottom, b.bottom);
    } else {
      bands[n++] = b;
    }
  }
  bands.resize(n);
  int cost = (int(n) - 1) * kBandRowCost;
  for (const auto& b : bands) cost += b.bottom - b.top;
  return n > 0 && int(n) <= kMaxBands && cost <= int(height * share);
}

}  // namespace pontis::platform::x11
