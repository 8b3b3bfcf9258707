/*
 * Turns an errno value into strerror's message with its first letter lowered.
 */
#include "core/errno_text.hpp"

#include <cctype>
#include <cstring>

namespace pontis::core {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace pontis::core
