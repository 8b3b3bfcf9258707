// pkexec's own failures and the command's share exit codes 126 and 127, so
// the root-side shell first writes a random marker to standard error: with
// the marker the command ran and its exit code is its own; without it pkexec
// never started it, and its message says why.
#include "exec/elevated_runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/run_process.hpp"

namespace pontis::exec {
namespace {

// $0 the marker, $1 the command, $2 the wall-clock second by which it must end.
constexpr const char* kRootWrapper =
    "printf '%s\\n' \"$0\" >&2; left=$(( $2 - $(date +%s) )); [ \"$left\" -gt 0 ] || exit 124; "
    "exec timeout -s KILL \"$left\" /bin/sh -c \"$1\"";

// pkexec exits 126 when the person dismissed the prompt and 127 with this
// text when the policy refused them.
bool refusedByPolkit(int64_t exitCode, const std::string& stderrText) {
  return exitCode == 126 || (exitCode == 127 && stderrText.find("Not authorized") != std::string::npos);
}

std::string pkexecFailure(const std::string& stderrText) {
  if (stderrText.find("No authentication agent found") != std::string::npos) {
    return "the administrator prompt could not be shown: no polkit authentication agent runs in the person's "
           "session";
  }
  std::string first = stderrText.substr(0, stderrText.find('\n'));
  first = std::string(core::trimSpace(first));
  return first.empty() ? "pkexec failed" : "pkexec: " + first;
}

}  // namespace

ElevatedResult runWithPkexec(const core::Context& ctx, const std::string& command, const PkexecOptions& opts) {
  ElevatedResult out;
  const std::string marker = "pontis-elevated-" + core::randomHex(16);
  const auto wallEnd = std::chrono::system_clock::now() + opts.limit;
  const auto endSecond = std::chrono::duration_cast<std::chrono::seconds>(wallEnd.time_since_epoch()).count();
  auto [limited, cancelLimit] = core::withTimeout(ctx, opts.limit);
  // pkexec clears the environment itself; the person's variables (and any
  // secret in them) are not handed to it in the first place.
  const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"};
  const auto r = platform::detail::runProcess(
      limited,
      {opts.pkexecPath, "--disable-internal-agent", "/bin/sh", "-c", kRootWrapper, marker, command,
       std::to_string(endSecond)},
      env, {});
  const bool limitReached = limited.done();
  cancelLimit();
  out.durationMs = r.durationMs;
  out.stdoutText = r.stdoutText;
  const std::string markerLine = marker + "\n";
  const auto at = r.stderrText.find(markerLine);
  if (at == std::string::npos) {
    out.exitCode = -1;
    out.stderrText = r.stderrText;
    if (ctx.done()) {
      out.err = core::Error("stopped");
    } else if (limitReached) {
      out.err = core::Error("the administrator prompt was not answered in time");
    } else if (refusedByPolkit(r.exitCode, r.stderrText)) {
      out.declined = true;
    } else {
      out.err = core::Error(r.err && r.stderrText.empty() ? r.err->message() : pkexecFailure(r.stderrText));
    }
    return out;
  }
  out.stderrText = r.stderrText.substr(0, at) + r.stderrText.substr(at + markerLine.size());
  out.exitCode = r.exitCode;
  // The root-side timer kills the command with SIGKILL, which its shell
  // reports as 137 (or 124 when no time was left to start it).
  const bool timedOut = (r.exitCode == 137 || r.exitCode == 124) &&
                        std::chrono::system_clock::now() >= wallEnd - std::chrono::milliseconds(500);
  if (timedOut) {
    out.exitCode = -1;
    out.err = core::Error("signal: killed");
  } else if (r.err) {
    out.err = r.err;
  }
  return out;
}

std::optional<ElevatedRunner> findElevatedRunner(const std::function<std::string(const char*)>& getenv,
                                                 const std::string& pkexecPath) {
  if (::geteuid() == 0) return std::nullopt;
  if (getenv("DISPLAY").empty() && getenv("WAYLAND_DISPLAY").empty()) return std::nullopt;
  struct stat st {};
  if (::stat(pkexecPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || !(st.st_mode & S_ISUID)) {
    return std::nullopt;
  }
  PkexecOptions opts;
  opts.pkexecPath = pkexecPath;
  return ElevatedRunner([opts](const core::Context& ctx, const std::string& command) {
    return runWithPkexec(ctx, command, opts);
  });
}

}  // namespace pontis::exec
