// Processes: killing, waiting for exit, and launching the worker.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace pontis::platform {

// SIGKILL; a process id of 0 or less does nothing and succeeds. A child of ours
// that has already been reaped (one of the last few dozen) answers "no such
// process" without signalling (its number may belong to someone else by now).
core::Status killProcess(int pid);

// Returns once the process is gone (at once for pid <= 0). Children started by
// LaunchInActiveSession are waited for (and reaped) directly; other processes
// are watched through a process file descriptor.
void waitForProcessExit(int pid);
// The same, but gives up when ctx ends; answers whether the process is gone.
bool waitForProcessExit(const core::Context& ctx, int pid);

struct LaunchOptions {
  // NAME=value entries that replace or extend the inherited environment.
  std::vector<std::string> extraEnv;
};

// Starts argv (argv[0] found on the search path when it has no slash) as a
// child process and answers its pid. The child gets standard input from
// /dev/null and inherits standard output and error; no other descriptor.
core::Result<int> launchInActiveSession(const std::vector<std::string>& argv, const LaunchOptions& opts = {});
core::Result<int> launchAsSystemInConsole(const std::vector<std::string>& argv, const LaunchOptions& opts = {});

// The full path of a program the way the search path finds it, or empty.
std::string findProgram(const std::string& name);

// The current environment with `extra` entries replacing same-named ones (the
// last duplicate wins) and appending new ones. Entries holding NUL or no "=" are refused.
core::Result<std::vector<std::string>> mergeEnvironment(const std::vector<std::string>& base,
                                                        const std::vector<std::string>& extra);
std::vector<std::string> currentEnvironment();

// SIGKILL to the process group a child of ours leads (its dialogs and
// browsers go with it); the same rules as killProcess otherwise.
core::Status killProcessGroup(int pid);

namespace detail {
// Children started by LaunchInActiveSession and not yet reaped.
size_t liveChildren();
// Runs `start` (which makes one child and answers its pid) and registers the
// child as launchInActiveSession does: killProcess and waitForProcessExit know
// it, and a thread of its own reaps it.
core::Result<int> adoptChild(const std::function<core::Result<int>()>& start);
}  // namespace detail

}  // namespace pontis::platform
