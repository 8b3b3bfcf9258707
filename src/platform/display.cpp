// Display ordering and labels.
#include "platform/display.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

namespace pontis::platform {
namespace {

// A strict ordering for the sort: a primary monitor precedes a non-primary one, then the smaller X
// wins, then the smaller Y; two monitors at the same place compare as neither before the other.
bool before(const OsMonitor& a, const OsMonitor& b) {
  if (a.primary != b.primary) return a.primary;
  if (a.x != b.x) return a.x < b.x;
  return a.y < b.y;
}

}  // namespace

namespace detail {

int orderMonitors(OsLayer& os, std::array<OsMonitor, kMaxDisplays>& mons, std::array<int, kMaxDisplays>& order) {
  int n = os.pontisListDisplays(std::span(mons));
  n = std::clamp(n, 0, kMaxDisplays);
  for (int i = 0; i < n; i++) {
    int j = i;
    while (j > 0 && before(mons[i], mons[order[j - 1]])) {
      order[j] = order[j - 1];
      j--;
    }
    order[j] = i;
  }
  return n;
}

}  // namespace detail

std::vector<Display> enumerateDisplays(OsLayer& os) {
  std::array<OsMonitor, detail::kMaxDisplays> mons{};
  std::array<int, detail::kMaxDisplays> order{};
  const int n = detail::orderMonitors(os, mons, order);
  std::vector<Display> out;
  if (n == 0) {
    out.push_back(Display{0, "Display 1", 0, 0, 0, 0, true});
    return out;
  }
  out.reserve(n);
  for (int i = 0; i < n; i++) {
    const OsMonitor& m = mons[order[i]];
    // The label keeps the layer's 1-based number while id is the sorted position, e.g. a primary
    // listed second gets id 0 and "Display 2 (1920×1080)".
    out.push_back(Display{i, fmt::format("Display {} ({}\u00d7{})", order[i] + 1, m.width, m.height), m.x, m.y, m.width,
                          m.height, m.primary});
  }
  return out;
}

}  // namespace pontis::platform
