// The display list and what a capture of one display yields.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/os_layer.hpp"

namespace pontis::platform {

struct Display {
  int id = 0;
  std::string label;
  int x = 0, y = 0, w = 0, h = 0;
  bool primary = false;
};

// Primary first, then by X, then by Y; never empty.
std::vector<Display> enumerateDisplays(OsLayer& os);

// How long each stage of one capture took.
struct CaptureTiming {
  std::chrono::nanoseconds grab{0};
  std::chrono::nanoseconds cursor{0};
  std::chrono::nanoseconds conversion{0};
  std::chrono::nanoseconds resize{0};
  std::chrono::nanoseconds jpeg{0};
  bool skipped = false;
};

struct JpegCapture {
  std::string jpeg;
  CaptureTiming timing;
  core::Status err;
};

namespace detail {
inline constexpr int kMaxDisplays = 32;
// The layer's monitors and their order (primary, then X, then Y); answers the count.
int orderMonitors(OsLayer& os, std::array<OsMonitor, kMaxDisplays>& mons, std::array<int, kMaxDisplays>& order);
}  // namespace detail

}  // namespace pontis::platform
