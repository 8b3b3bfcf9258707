// Decodes the YAML overlay onto a configuration: keys match exactly, unknown
// keys are ignored, present keys replace, sections merge key by key.
#pragma once

#include <string_view>

#include "config/config.hpp"
#include "core/error.hpp"

namespace pontis::config {

// On failure `cfg` may be partly written: decode onto a copy.
core::Status decodeOverlay(std::string_view yamlText, Config& cfg);

}  // namespace pontis::config
