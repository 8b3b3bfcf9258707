// The OS layer on an X11 display: XRandR monitors, XShm/XGetImage capture,
// XFixes pointer image, XTest input.
#pragma once

#include <memory>
#include <string>

#include "platform/os_layer.hpp"

namespace pontis::platform::x11 {

// displayName empty: $DISPLAY. The connections are opened on first use and
// re-opened (at most once a second) after a failure or a lost server.
std::shared_ptr<OsLayer> makeX11OsLayer(const std::string& displayName = "");

// Test switch: capture only through XGetImage.
void setX11ShmDisabled(OsLayer& layer, bool disabled);
// Test and bench switch: the largest share of a monitor's rows (each band
// after the first counted as a fixed number of rows) grabbed as bands of
// changed rows rather than whole: 0 always whole, above 1 banded whenever the
// bands are few. Default 0.85.
void setX11BandShare(OsLayer& layer, double share);

}  // namespace pontis::platform::x11
