// Starting a worker process: the privileged launch first when asked, else a
// child process in the person's session, with the secrets moved off the command line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "platform/login_session/session_launcher.hpp"
#include "platform/process.hpp"

namespace pontis::host {

using LaunchFn = std::function<core::Result<int>(const std::vector<std::string>&, const platform::LaunchOptions&)>;

struct Launched {
  int pid = 0;
  bool secure = false;  // the privileged launch was used
};

// Moves the values of --ticket, --ai-token and --ice out of argv into
// environment entries; everything else stays in place.
struct SplitArgv {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=value
};
SplitArgv moveSecretsToEnv(const std::vector<std::string>& argv);

core::Result<Launched> launchWorker(bool secure, const std::vector<std::string>& argv, const LaunchFn& privileged,
                                    const LaunchFn& session, const core::Logger& log, const std::string& sessionId);
// With the platform's two launch operations.
core::Result<Launched> launchWorker(bool secure, const std::vector<std::string>& argv, const core::Logger& log,
                                    const std::string& sessionId);

// How the service reaches the person's graphical session: for a root host on a
// machine with a session manager (or a test's session file), a launcher into
// the active session; null otherwise, and workers start as plain children.
std::shared_ptr<platform::SessionLauncher> serviceSessionLauncher();

}  // namespace pontis::host
