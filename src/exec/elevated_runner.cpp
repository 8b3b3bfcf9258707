// pkexec's own failures share exit codes 126 and 127 with the command's; they
// are told apart by pkexec's own message. The prompt shows the person the
// command line exactly as given here, so it holds nothing but the time limit
// and the command.
#include "exec/elevated_runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "core/text.hpp"
#include "platform/run_process.hpp"

namespace pontis::exec {
namespace {

constexpr const char* kPkexecFailed = "Error executing command as another user: ";
constexpr int64_t kGraceSeconds = 5;

// pkexec exits 126 when the person dismissed the prompt and 127 with this
// text when the policy refused them.
bool pkexecFailed(int64_t exitCode, const std::string& stderrText) {
  return (exitCode == 126 || exitCode == 127) && stderrText.starts_with(kPkexecFailed);
}

bool refusedByPolkit(const std::string& stderrText) {
  return stderrText.find("Request dismissed") != std::string::npos ||
         stderrText.find("Not authorized") != std::string::npos;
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
  // The prompt is answered within the limit; once the command runs as root
  // the person's account cannot signal it, so a root-side timer ends it.
  auto [limited, cancelLimit] = core::withTimeout(ctx, opts.limit);
  const auto seconds = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(opts.limit).count());
  // pkexec clears the environment itself; the person's variables (and any
  // secret in them) are not handed to it in the first place.
  const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"};
  const auto r =
      platform::detail::runProcess(limited,
                                   {opts.pkexecPath, "--disable-internal-agent", "/usr/bin/timeout", "-k",
                                    std::to_string(kGraceSeconds), std::to_string(seconds), "/bin/sh", "-c", command},
                                   env, {});
  const bool limitReached = limited.done();
  cancelLimit();
  out.durationMs = r.durationMs;
  out.stdoutText = r.stdoutText;
  out.stderrText = r.stderrText;
  out.exitCode = r.exitCode;
  if (pkexecFailed(r.exitCode, r.stderrText)) {
    out.exitCode = -1;
    if (refusedByPolkit(r.stderrText)) {
      out.declined = true;
    } else {
      out.err = core::Error(pkexecFailure(r.stderrText));
    }
    return out;
  }
  // The root-side timer ends the command with SIGTERM (timeout exits 124), or
  // kills it with SIGKILL a grace period later, timeout itself included. Our
  // own kill at the limit works only while pkexec still waits for the person,
  // and ends it at once.
  const bool killedHere = r.exitCode < 0 && limitReached && r.durationMs < (seconds + kGraceSeconds) * 1000;
  const bool timerFired = r.exitCode == 124 && r.durationMs >= seconds * 1000;
  if (timerFired || r.exitCode < 0) {
    out.exitCode = -1;
    if (ctx.done()) {
      out.err = core::Error("stopped");
    } else if (killedHere) {
      out.err = core::Error("the administrator prompt was not answered in time");
    } else {
      out.err = core::Error("signal: killed");
    }
    return out;
  }
  if (r.err) out.err = r.err;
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
  return ElevatedRunner(
      [opts](const core::Context& ctx, const std::string& command) { return runWithPkexec(ctx, command, opts); });
}

}  // namespace pontis::exec
