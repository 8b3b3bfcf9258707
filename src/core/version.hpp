// The build version, read from the version text embedded at build time.
#pragma once

#include <string>

namespace pontis::core {

// "0.0.0-dev" when the embedded text is missing or has no version.
std::string buildVersion();
// The version, plus " (label)" when the build carries a label.
std::string versionText();
// Parses the embedded text; exposed for tests.
std::string versionFromJson(const std::string& text);

}  // namespace pontis::core
