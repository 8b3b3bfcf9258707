// Monitor choice shared by every OS layer, and the process-wide layer.
#include "platform/os_layer.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/x11/x11_os_layer.hpp"

namespace pontis::platform {

int pontis_capture_helper(std::span<const OsMonitor> monitors, int x, int y, int w, int h) {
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

namespace {

std::mutex g_mu;
std::shared_ptr<OsLayer> g_override;

}  // namespace

std::shared_ptr<OsLayer> defaultOsLayer() {
  {
    std::lock_guard lock(g_mu);
    if (g_override) return g_override;
  }
  // Reconnects by itself, so a desktop that appears later is picked up.
  static const std::shared_ptr<OsLayer> x11 = x11::makeX11OsLayer();
  return x11;
}

std::shared_ptr<OsLayer> setOsLayer(std::shared_ptr<OsLayer> layer) {
  std::lock_guard lock(g_mu);
  return std::exchange(g_override, std::move(layer));
}

}  // namespace pontis::platform
