// The keys an action may press, by name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pontis::browser {

struct KeySpec {
  const char* key;  // also the "code"
  int virtualKey;
  const char* text;  // null when the key types nothing
};

// Looked up trimmed and in lower case.
std::optional<KeySpec> lookupKey(std::string_view name);

inline constexpr const char* kUnsupportedKeyText =
    "unsupported key (use Enter, Tab, Escape, ArrowUp, ArrowDown, ArrowLeft, ArrowRight, PageDown or PageUp)";

}  // namespace pontis::browser
