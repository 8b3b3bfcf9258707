// Which rows of a monitor were drawn on, and how to grab them again: as bands
// of changed rows while that costs less than a grab of the whole monitor.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/os_layer.hpp"

namespace pontis::platform::x11 {

// Each band is a round trip of its own, which costs about as much as copying
// this many rows more (Xvfb, 1920 wide), so bands closer than that are merged
// and each band after the first counts as that many rows. Measured
// (bench/rows --crossover): one band of 70 % of the rows takes 0.84× the time
// of a whole grab, of 90 % the same.
inline constexpr double kBandGrabShare = 0.85;
inline constexpr int kBandRowCost = 240;
inline constexpr int kMaxBands = 8;

// A drawn rectangle in root-window coordinates.
struct DrawnRect {
  int x = 0, y = 0, width = 0, height = 0;
};

bool intersects(const DrawnRect& r, const OsMonitor& m);

// Sets the flags (one per row of m) of the rows that the rectangles cover
// inside m; answers whether any rectangle touched m.
bool markDrawnRows(std::span<const DrawnRect> rects, const OsMonitor& m, std::vector<uint8_t>& rowFlags);

// The runs of set flags as [top, bottom) rows, top to bottom, into `out`
// (cleared first; its storage is reused from frame to frame).
void flaggedRows(const std::vector<uint8_t>& rowFlags, std::vector<OsRows>& out);

// The bands clipped to [0, height), sorted and merged; false when they are
// none, too many, or cost more than `share` of a whole grab.
bool planBands(std::vector<OsRows>& bands, int height, double share);

}  // namespace pontis::platform::x11
