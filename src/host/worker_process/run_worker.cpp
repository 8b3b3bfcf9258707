#include "host/worker_process/run_worker.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/files.hpp"
#include "host/worker_process/session_runtime.hpp"
#include "host/worker_process/worker_args.hpp"
#include "host/worker_process/worker_log.hpp"
#include "worker/autonomous_feature.hpp"
#include "worker/session.hpp"

namespace pontis::host {

int runWorker(const std::vector<std::string>& args) {
  worker::Opts opts;
  if (auto st = parseWorkerArgs(args, opts); !st) {
    std::fprintf(stderr, "remote-worker: %s\n", st.error().message().c_str());
    return 2;
  }
  // What came through the environment is not passed on to anything this worker starts.
  for (const auto& sf : kSecretFlags) ::unsetenv(sf.env);
  SessionRuntime rt = systemSessionRuntime();
  // No assistant is built in yet: an autonomous session says so and goes on streaming.
  if (opts.autonomous()) rt.plugins.features.push_back(worker::autonomousFeature(nullptr));

  core::SignalContext sig(core::Context::background());
  opts.log = workerLogger(core::executablePath());
  auto st = worker::run(sig.context(), opts, rt.env, rt.plugins);
  if (!st) {
    std::fprintf(stderr, "remote-worker: %s\n", st.error().message().c_str());
    return 1;
  }
  sig.release();
  return 0;
}

}  // namespace pontis::host
