// Comparing secrets without telling an observer, through timing, how much matched.
#pragma once

#include <string_view>

namespace pontis::crypto {

// True when a and b are the same bytes. The time taken depends only on the
// lengths, never on where the first difference is.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace pontis::crypto
