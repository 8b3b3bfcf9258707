// Monitor choice shared by every OS layer.
#include "platform/os_layer.hpp"

namespace pontis::platform {

int pontisCaptureHelper(std::span<const OsMonitor> monitors, int x, int y, int w, int h) {
  if (monitors.empty()) return -1;
  if (w > 0 && h > 0) {
    for (size_t i = 0; i < monitors.size(); i++) {
      const auto& m = monitors[i];
      if (m.x == x && m.y == y && m.width == w && m.height == h) return int(i);
    }
  }
  for (size_t i = 0; i < monitors.size(); i++) {
    if (monitors[i].primary) return int(i);
  }
  return 0;
}

}  // namespace pontis::platform
