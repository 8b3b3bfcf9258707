// Running one program to its end with bounded, captured output.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "platform/shell.hpp"

namespace pontis::platform::detail {

struct RunLimits {
  size_t outputLimit = kShellOutputLimit;
  std::chrono::milliseconds drainAfterExit{200};
  // Told the child's pid (which is also its process group) once it runs.
  std::function<void(int)> onStart;
};

// argv[0] is looked up on the search path when it has no slash. env empty: inherit.
// The program runs in its own process group; cancelling ctx kills the group.
ShellResult runProcess(const core::Context& ctx, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env, const RunLimits& limits);

}  // namespace pontis::platform::detail
