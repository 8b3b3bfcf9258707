// The form in which a command may appear in a log line: credentials masked,
// long tokens hidden, at most 160 characters.
#pragma once

#include <string>
#include <string_view>

namespace pontis::exec {

std::string execLogCommand(std::string_view command);

}  // namespace pontis::exec
