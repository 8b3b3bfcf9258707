#include "platform/desktop.hpp"

#include <utility>

#include "platform/capture_pipeline.hpp"
#include "platform/x11/x11_os_layer.hpp"

namespace pontis::platform {

Desktop::Desktop(std::shared_ptr<OsLayer> os)
    : os_(std::move(os)), pipeline_(std::make_unique<detail::CapturePipeline>()) {}

Desktop::~Desktop() = default;

std::shared_ptr<Desktop> Desktop::system() { return std::make_shared<Desktop>(x11::makeX11OsLayer()); }

std::vector<Display> Desktop::EnumerateDisplays() const { return platform::EnumerateDisplays(*os_); }

core::Status Desktop::CaptureScreenJPEGScaledTimedOpt(int quality, int displayId, int maxWidth, bool cursor,
                                                      std::string& jpeg, CaptureTiming& timing) {
  return pipeline_->capture(*os_, quality, displayId, maxWidth, cursor, fastScaling(), jpeg, timing);
}

JpegCapture Desktop::CaptureScreenJPEGScaledTimedOpt(int quality, int displayId, int maxWidth, bool cursor) {
  JpegCapture c;
  c.Err = CaptureScreenJPEGScaledTimedOpt(quality, displayId, maxWidth, cursor, c.JPEG, c.Timing);
  return c;
}

}  // namespace pontis::platform
