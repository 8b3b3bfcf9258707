// Running one program to its end with bounded, captured output.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "platform/shell.hpp"

namespace pontis::platform::detail {

struct RunLimits {
  size_t outputLimit = kShellOutputLimit;
  std::chrono::milliseconds drainAfterExit{200};
};

// argv[0] is looked up on the search path when it has no slash. env empty: inherit.
// The program runs in its own process group; cancelling ctx kills the group.
ShellResult runProcess(const core::Context& ctx, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env, const RunLimits& limits);

}  // namespace pontis::platform::detail
