#include "platform/desktop.hpp"

#include <utility>

#include "platform/capture_pipeline.hpp"
#include "platform/x11/x11_os_layer.hpp"

namespace pontis::platform {

Desktop::Desktop(std::shared_ptr<OsLayer> os)
    : os_(std::move(os)), pipeline_(std::make_unique<detail::CapturePipeline>()) {}

Desktop::~Desktop() = default;

std::shared_ptr<Desktop> Desktop::system() { return std::make_shared<Desktop>(x11::makeX11OsLayer()); }

std::vector<Display> Desktop::enumerateDisplays() const { return platform::enumerateDisplays(*os_); }

core::Status Desktop::captureScreenJpegScaledTimedOpt(int quality, int displayId, int maxWidth, bool cursor,
                                                      std::string& jpeg, CaptureTiming& timing) {
  return pipeline_->capture(*os_, quality, displayId, maxWidth, cursor, fastScaling(), jpeg, timing);
}

void Desktop::setRowCache(bool on) { pipeline_->setRowCache(on); }

std::pair<int, int> Desktop::lastEncodedRows() const { return pipeline_->lastEncodedRows(); }

JpegCapture Desktop::captureScreenJpegScaledTimedOpt(int quality, int displayId, int maxWidth, bool cursor) {
  JpegCapture c;
  c.err = captureScreenJpegScaledTimedOpt(quality, displayId, maxWidth, cursor, c.jpeg, c.timing);
  return c;
}

}  // namespace pontis::platform
