// Commands as administrator through polkit's pkexec: the system's own prompt
// in the person's graphical session, a clean environment, a time limit that
// the root side enforces itself (an unprivileged caller cannot kill it).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace pontis::exec {

inline constexpr const char* kPkexecProgram = "/usr/bin/pkexec";

struct ElevatedOutcome {
  std::string stdoutText, stderrText;
  int exitCode = 0;
  int64_t durationMs = 0;
  bool declined = false;  // the person dismissed the prompt, or the policy refused
  std::optional<core::Error> err;
};

struct PkexecOptions {
  std::string program = kPkexecProgram;  // never looked up on the search path
  std::chrono::seconds limit{120};
  size_t outputLimit = size_t(1) << 20;
};

// pkexec is installed, there is a graphical session to show its prompt in and
// a system bus to reach polkit through.
bool pkexecAvailable(const PkexecOptions& opts = {});

// What pkexec is started with: the shell under a root-side time limit.
std::vector<std::string> pkexecArgv(const std::string& command, const PkexecOptions& opts = {});

// Runs the command as root with /bin/sh; ends when ctx does (while the prompt
// is up) or at the limit.
ElevatedOutcome runPkexec(const core::Context& ctx, const std::string& command, const PkexecOptions& opts = {});

}  // namespace pontis::exec
