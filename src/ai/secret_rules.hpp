// Which secrets the assistant may name, and how a secret becomes key presses.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pontis::ai {

inline constexpr size_t kMaxSecretNames = 20;

// Names usable as environment names (upper case, not reserved), with a
// non-empty value; sorted, at most 20.
std::vector<std::string> secretNames(const std::map<std::string, std::string>& secrets);

// One key name per character: tab → "tab", line feed → "enter", carriage
// return skipped, invalid UTF-8 bytes as U+FFFD.
std::vector<std::string> secretKeyPresses(std::string_view value);

}  // namespace pontis::ai
