/*
 * Starts a worker process with its secrets moved off the command line. moveSecretsToEnv strips the
 * ticket, AI token and ICE values out of argv into NAME=value entries. launchWorker passes those
 * entries as extra environment to the privileged launch or the session launch. The privileged path
 * is tried only when secure is set, and if it fails, the session launch follows with a warning.
 * serviceSessionLauncher separately decides how a service reaches the graphical session.
 */
#include "host/worker_process/worker_launch.hpp"

#include <unistd.h>

#include "host/worker_process/worker_args.hpp"

namespace pontis::host {

SplitArgv moveSecretsToEnv(const std::vector<std::string>& argv) {
  SplitArgv out;
  // Only flags before the first non-flag argument are flags; the executable and the role word come first.
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    bool moved = false;
    // Indices 0 and 1 are the executable and the role word and never move. For example, exe
    // remote-worker --ticket abc --fps 15 leaves exe remote-worker --fps 15 and adds
    // PONTIS_WORKER_TICKET=abc.
    if (i >= 2) {
      for (const auto& sf : kSecretFlags) {
        const std::string single = std::string("-") + sf.flag, dbl = std::string("--") + sf.flag;
        // A bare secret flag as the last word has no value to take, so it stays in argv.
        if ((a == single || a == dbl) && i + 1 < argv.size()) {
          out.env.push_back(std::string(sf.env) + "=" + argv[i + 1]);
          ++i;
          moved = true;
          break;
        }
        // The joined form, such as --ice=[…], carries its value in the same word.
        for (const auto& prefix : {single + "=", dbl + "="}) {
          if (a.starts_with(prefix)) {
            out.env.push_back(std::string(sf.env) + "=" + a.substr(prefix.size()));
            moved = true;
            break;
          }
        }
        if (moved) break;
      }
    }
    if (!moved) out.argv.push_back(a);
  }
  return out;
}

core::Result<Launched> launchWorker(bool secure, const std::vector<std::string>& argv, const LaunchFn& privileged,
                                    const LaunchFn& session, const core::Logger& log, const std::string& sessionId) {
  const SplitArgv split = moveSecretsToEnv(argv);
  platform::LaunchOptions lo;
  lo.extraEnv = split.env;
  if (secure) {
    auto pid = privileged(split.argv, lo);
    if (pid) return Launched{*pid, true};
    log.warn("secure-desktop SYSTEM launch failed; falling back to user worker",
             {{"session", sessionId}, {"error", pid.error()}});
  }
  auto pid = session(split.argv, lo);
  // Only the session launch's error is returned; a privileged failure is only logged above.
  if (!pid) return std::unexpected(pid.error());
  return Launched{*pid, false};
}

core::Result<Launched> launchWorker(bool secure, const std::vector<std::string>& argv, const core::Logger& log,
                                    const std::string& sessionId) {
  return launchWorker(
      secure, argv,
      [](const std::vector<std::string>& a, const platform::LaunchOptions& o) {
        return platform::launchAsSystemInConsole(a, o);
      },
      [](const std::vector<std::string>& a, const platform::LaunchOptions& o) {
        return platform::launchInActiveSession(a, o);
      },
      log, sessionId);
}

std::shared_ptr<platform::SessionLauncher> serviceSessionLauncher() {
  // A non-root host gets no launcher, and workers start as plain children.
  if (::geteuid() != 0) return nullptr;
  std::shared_ptr<platform::SessionDiscovery> discovery = platform::systemSessionDiscovery();
  if (!discovery) return nullptr;
  return std::make_shared<platform::SessionLauncher>(std::move(discovery));
}

}  // namespace pontis::host
