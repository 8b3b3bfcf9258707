// Commands run as administrator through the system's own prompt: polkit's
// pkexec asks the person in their graphical session, then runs the command
// as root in a clean environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"

namespace pontis::exec {

struct ElevatedResult {
  std::string stdoutText;
  std::string stderrText;
  int64_t exitCode = 0;
  int64_t durationMs = 0;
  // The person refused the administrator prompt (or the policy refused them).
  bool declined = false;
  std::optional<core::Error> err;
};

// Runs one command as root and returns when it has ended.
using ElevatedRunner = std::function<ElevatedResult(const core::Context&, const std::string& command)>;

inline constexpr std::chrono::seconds kElevatedLimit{120};

struct PkexecOptions {
  std::string pkexecPath = "/usr/bin/pkexec";
  // Bounds the prompt and the command together; the command itself is
  // killed by a root-side timer, since the person's account cannot signal it.
  std::chrono::milliseconds limit = kElevatedLimit;
};

ElevatedResult runWithPkexec(const core::Context& ctx, const std::string& command, const PkexecOptions& opts);

// The runner when this account can be asked in its graphical session: not
// root, a display to show the prompt on, and pkexec installed set-user-id
// root. Otherwise none, and commands as administrator are not offered.
std::optional<ElevatedRunner> findElevatedRunner(const std::function<std::string(const char*)>& getenv,
                                                 const std::string& pkexecPath = "/usr/bin/pkexec");

}  // namespace pontis::exec
