/*
 * Assembles the worker's session. systemSessionRuntime gives the runtime used outside tests: the
 * system desktop, assistant hooks built per session, and the WebRTC peers when built with them.
 * sessionPlugins adds the features that a session's options call for, and runComposedSession hands
 * the runtime and plugins to worker::run.
 */
#include "host/worker_process/session_compose.hpp"

#include "ai/assistant_session.hpp"
#include "ai/autonomous_feature.hpp"
#include "ai/dialog_hooks.hpp"
#include "browser/browser_feature.hpp"
#include "browser/discovery.hpp"
#include "exec/exec_feature.hpp"
#include "exec/pkexec_runner.hpp"
#ifdef PONTIS_HAVE_WEBRTC
#include "webrtc/peer.hpp"
#endif

namespace pontis::host {

SessionRuntime systemSessionRuntime() {
  SessionRuntime rt;
  rt.env.desktop = platform::Desktop::system();
  // The hooks are built anew for each assistant session, from that session's approval mode.
  rt.assistant.hooks = [](const core::Context& ctx, const ai::AssistantOpts& a) {
    ai::AssistantHooks h = ai::dialogHooks(ctx, ai::personDialogProgram(), a.approvalMode);
    // Commands as administrator only through the system's own prompt, and only
    // where it can be shown.
    if (exec::pkexecAvailable()) {
      h.runElevated = [](const core::Context& c, const std::string& command) {
        exec::ElevatedOutcome o = exec::runPkexec(c, command);
        // Copies the runner's outcome field by field into the assistant's result type, moving the
        // texts.
        return ai::ElevatedResult{.stdoutText = std::move(o.stdoutText),
                                  .stderrText = std::move(o.stderrText),
                                  .exitCode = o.exitCode,
                                  .durationMs = o.durationMs,
                                  .declined = o.declined,
                                  .err = std::move(o.err)};
      };
    }
    return h;
  };
#ifdef PONTIS_HAVE_WEBRTC
  rt.plugins.peers = webrtc::webrtcBackend();
#endif
  return rt;
}

worker::SessionPlugins sessionPlugins(const worker::Opts& opts, const FeatureInputs& inputs,
                                      const SessionRuntime& runtime) {
  // Starts from the runtime's plugins, such as the peers, and adds features to this copy only.
  worker::SessionPlugins plugins = runtime.plugins;
  // Autonomous sessions get only the autonomous feature. Other sessions get the command runner
  // when exec inputs are present, and nothing extra otherwise.
  if (opts.autonomous()) {
    plugins.features.push_back(ai::autonomousFeature(inputs.assistant, ai::assistantLoop(runtime.assistant)));
  } else if (inputs.exec) {
    auto exec = exec::execFeature(*inputs.exec);
    plugins.features.push_back(exec);
    // Registered after the command runner, whose consent, lock, key and secrets it shares.
    if (auto install = browser::detectBrowser()) plugins.features.push_back(browser::browserFeature(exec, *install));
  }
  return plugins;
}

core::Status runComposedSession(const core::Context& ctx, const worker::Opts& opts, const FeatureInputs& inputs,
                                const SessionRuntime& runtime) {
  const worker::SessionPlugins plugins = sessionPlugins(opts, inputs, runtime);
  return worker::run(ctx, opts, runtime.env, plugins);
}

}  // namespace pontis::host
