#include "exec/pkexec_runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/run_process.hpp"

namespace pontis::exec {
namespace {

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

bool pkexecAvailable(const PkexecOptions& opts) {
  if (::access(opts.program.c_str(), X_OK) != 0) return false;
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return false;
  struct stat st {};
  return set("DBUS_SYSTEM_BUS_ADDRESS") || ::stat("/run/dbus/system_bus_socket", &st) == 0;
}

std::vector<std::string> pkexecArgv(const std::string& command, const PkexecOptions& opts) {
  return {opts.program,
          "--disable-internal-agent",
          "/usr/bin/timeout",
          "--kill-after=5",
          std::to_string(opts.limit.count()),
          "/bin/sh",
          "-c",
          command};
}

ElevatedOutcome runPkexec(const core::Context& ctx, const std::string& command, const PkexecOptions& opts) {
  ElevatedOutcome out;
  if (command.find('\0') != std::string::npos) {
    out.exitCode = -1;
    out.err = core::Error("command contains a NUL byte");
    return out;
  }
  // Nothing of this process's environment (its secrets included) goes along.
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  if (const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); bus != nullptr && *bus != '\0') {
    env.push_back(std::string("DBUS_SYSTEM_BUS_ADDRESS=") + bus);
  }
  platform::detail::RunLimits limits;
  limits.outputLimit = opts.outputLimit;
  bool started = false;
  limits.onStart = [&started](int) { started = true; };
  auto sr = platform::detail::runProcess(ctx, pkexecArgv(command, opts), env, limits);
  out.stdoutText = std::move(sr.stdoutText);
  out.stderrText = std::move(sr.stderrText);
  out.exitCode = started ? sr.exitCode : -1;
  out.durationMs = sr.durationMs;
  out.err = std::move(sr.err);
  // pkexec's own answers carry its message: 126 the prompt was dismissed, 127
  // a refusal or no prompt at all (the command's own 126 or 127 has none).
  const bool fromPkexec = contains(out.stderrText, "Error executing command as another user");
  if (fromPkexec && ((out.exitCode == 126 && contains(out.stderrText, "Request dismissed")) ||
                     (out.exitCode == 127 && contains(out.stderrText, "Not authorized")))) {
    out.declined = true;
    out.err.reset();
  } else if (out.exitCode == 127 && fromPkexec && contains(out.stderrText, "No authentication agent found")) {
    out.err = core::Error("the administrator prompt cannot be shown in this session");
  } else if (out.exitCode == 124 || out.exitCode == 137) {
    out.err = core::Error(std::string(core::kDeadlineExceeded.text));  // the root side's limit
  }
  return out;
}

}  // namespace pontis::exec
