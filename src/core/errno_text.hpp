// The system's text for an errno value as Go words it.
#pragma once

#include <string>

namespace pontis::core {

// "no such file or directory" for ENOENT: strerror with a lower-case first letter.
std::string errnoText(int err);

}  // namespace pontis::core
