// The build version, read from the version text embedded at build time.
#pragma once

#include <string>

namespace pontis::core {

// "0.0.0-dev" when the embedded text is missing or has no version.
std::string build_version();
// The version, plus " (label)" when the build carries a label.
std::string version_text();
// Parses the embedded text; exposed for tests.
std::string version_from_json(const std::string& text);

}  // namespace pontis::core
