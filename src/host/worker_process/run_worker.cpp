#include "host/worker_process/run_worker.hpp"

#include <cstdio>
#include <cstdlib>

#include "browser/profile.hpp"
#include "core/files.hpp"
#include "host/worker_process/session_compose.hpp"
#include "host/worker_process/worker_args.hpp"
#include "host/worker_process/worker_log.hpp"

namespace pontis::host {

int runWorker(const std::vector<std::string>& args) {
  WorkerArgs parsed;
  if (auto st = parseWorkerArgs(args, parsed); !st) {
    std::fprintf(stderr, "remote-worker: %s\n", st.error().message().c_str());
    return 2;
  }
  // What came through the environment is not passed on to anything this worker starts.
  for (const auto& sf : kSecretFlags) ::unsetenv(sf.env);
  core::SignalContext sig(core::Context::background());
  parsed.session.log = workerLogger(core::executablePath());
  // A worker killed on a session switch may have left its browser profile (with cookies) behind.
  if (const int swept = browser::sweepProfilesAtWorkerStart(); swept > 0) {
    parsed.session.log->info("stale browser profiles removed", {{"count", swept}});
  }
  SessionRuntime runtime = systemSessionRuntime();
  if (parsed.testRelayTimeout) {
    runtime.assistant.relay.timeout = *parsed.testRelayTimeout;
    parsed.session.log->warn("test option: AI relay requests limited",
                             {{"env", kEnvTestRelayTimeout}, {"timeout", *parsed.testRelayTimeout}});
  }
  auto st = runComposedSession(sig.context(), parsed.session, parsed.features, runtime);
  if (!st) {
    std::fprintf(stderr, "remote-worker: %s\n", st.error().message().c_str());
    return 1;
  }
  sig.release();
  return 0;
}

}  // namespace pontis::host
