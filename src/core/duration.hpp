// Go-style duration texts ("1h2m", "1.5s", "300ms").
#pragma once

#include <chrono>
#include <string_view>

#include "core/error.hpp"

namespace pontis::core {

// Go's time.ParseDuration; saturating is refused as "invalid duration".
Result<std::chrono::nanoseconds> parseGoDuration(std::string_view s);

}  // namespace pontis::core
