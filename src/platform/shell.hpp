// Running one shell command with bounded, captured output.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace pontis::platform {

struct ShellResult {
  std::string stdoutText;
  std::string stderrText;
  int exitCode = 0;
  int64_t durationMs = 0;
  std::optional<core::Error> err;
};

struct ShellCommand {
  std::string program;
  std::vector<std::string> args;
};

// "cmd"/"bat", "powershell"/"pwsh" (any case), else $SHELL (or /bin/sh) -c.
ShellCommand resolveShell(const std::string& shell, const std::string& command);
// UTF-16LE, then padded standard base64.
std::string encodePowerShell(const std::string& text);

// Each stream keeps at most this many leading bytes; the rest is read and dropped.
inline constexpr size_t kShellOutputLimit = size_t(1) << 20;

// Runs the command in its own process group; cancelling ctx kills the group.
// Output still buffered by background children is read for a short while after
// the shell exits, then abandoned.
ShellResult runShellContextEnv(const core::Context& ctx, const std::string& shell, const std::string& command,
                               const std::vector<std::string>& extraEnv);

}  // namespace pontis::platform
