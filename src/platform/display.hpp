// The display list and the capture of one display as a width-limited JPEG.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/os_layer.hpp"

namespace pontis::platform {

struct Display {
  int ID = 0;
  std::string Label;
  int X = 0, Y = 0, W = 0, H = 0;
  bool Primary = false;
};

// Primary first, then by X, then by Y; never empty.
std::vector<Display> EnumerateDisplays();
std::vector<Display> EnumerateDisplays(OsLayer& os);

// How long each stage of one capture took.
struct CaptureTiming {
  std::chrono::nanoseconds grab{0};
  std::chrono::nanoseconds cursor{0};
  std::chrono::nanoseconds conversion{0};
  std::chrono::nanoseconds resize{0};
  std::chrono::nanoseconds jpeg{0};
  bool skipped = false;
};

// The process-wide fast-scaling flag: approximate bilinear instead of Catmull-Rom.
void setFastScaling(bool on);
bool fastScaling();

// Captures one display as a JPEG into `jpeg` (its capacity is reused, so a
// steady caller does not allocate). A quality outside 1..100 becomes 60; a
// negative or unknown display id captures the primary; maxWidth <= 0 is full
// size. The pointer is always drawn; `cursor` is accepted for callers that pass it.
core::Status CaptureScreenJPEGScaledTimedOpt(int quality, int displayId, int maxWidth, bool cursor,
                                             std::string& jpeg, CaptureTiming& timing);

struct JpegCapture {
  std::string JPEG;
  CaptureTiming Timing;
  core::Status Err;
};
JpegCapture CaptureScreenJPEGScaledTimedOpt(int quality, int displayId, int maxWidth, bool cursor);

}  // namespace pontis::platform
