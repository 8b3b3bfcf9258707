// Which release the launch-time update may take: version order, the checks a
// candidate must pass, and the download prefixes it must come from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace pontis::update {

// -1, 0 or 1. One leading "v" is dropped, components split at "." and read as
// decimal integers (missing or non-numeric: 0): 1.2 == 1.2.0, v1.10 > 1.9,
// 1.2.3-beta == 1.2.0.
int compareVersions(std::string_view a, std::string_view b);

// Whether url lies under one of the prefixes. A prefix matches at a path
// boundary only ("https://h/a" does not take "https://h/ab"), and a URL with a
// "." or ".." path segment is never under any prefix.
bool urlAllowed(std::string_view url, const std::vector<std::string>& prefixes);

// In this order: newer than a real running version ("not newer than the
// running version"), an https URL ("download: update URL must be https"), a
// 64-character SHA-256 ("manifest entry has no SHA-256"), and a URL under the
// allowed prefixes ("download URL is outside the allowed prefixes").
core::Status releaseAcceptable(std::string_view running, std::string_view candidate, std::string_view url,
                               std::string_view sha256, const std::vector<std::string>& allowedPrefixes);

}  // namespace pontis::update
