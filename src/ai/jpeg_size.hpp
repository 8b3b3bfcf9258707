// The pixel size of a JPEG, read from its frame header without decoding it.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace pontis::ai {

struct JpegSize {
  int w = 0, h = 0;
};

core::Result<JpegSize> jpegDims(std::string_view jpeg);

}  // namespace pontis::ai
