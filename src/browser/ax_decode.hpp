// Accessibility.getFullAXTree's result decoded straight from its text: the
// same nodes as decodeAxNodes over a parsed document, without building that
// document first (on a large page the reply is megabytes of JSON, most of it
// name sources that the outline never reads).
#pragma once

#include <string_view>
#include <vector>

#include "browser/outline.hpp"
#include "core/error.hpp"

namespace pontis::browser {

// Fails only on text that is not JSON; anything else decodes as decodeAxNodes would.
core::Result<std::vector<AxNode>> decodeAxNodesText(std::string_view json);

}  // namespace pontis::browser
