// The one loop step that repairs UTF-8, shared by the text helpers and the
// raw JSON scanner.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pontis::core::detail {

// Appends the character at `pos` (which must be < s.size()), or U+FFFD for an
// invalid byte; answers how many bytes of s it stood for.
size_t appendValidRune(std::string& out, std::string_view s, size_t pos);

}  // namespace pontis::core::detail
