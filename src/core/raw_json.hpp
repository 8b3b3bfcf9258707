// Splits a JSON array into the exact bytes of its elements, validating the
// whole text the way Go's encoding/json does before it decodes anything.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace pontis::core {

// The elements of a JSON array as the raw bytes of each value (no surrounding
// white space). Fails on invalid JSON or on a value that is not an array.
Result<std::vector<std::string_view>> splitArray(std::string_view text);

// The raw bytes of one member of a JSON object: an exact key match (the last
// one, as Go decodes duplicates), else the first that matches ignoring ASCII
// case; nothing when absent or when text is not a valid object.
std::optional<std::string_view> objectMember(std::string_view text, std::string_view key);

// Whether text is exactly one valid JSON value (white space around allowed).
Status validate(std::string_view text);

}  // namespace pontis::core
