// The one place a session is put together, for both kinds: the worker
// process's and the one this process runs itself. The desktop, the peers and
// the features meet here; the session sees only the feature seam.
#pragma once

#include <optional>

#include "ai/assistant_opts.hpp"
#include "ai/assistant_session.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "exec/exec_host.hpp"
#include "worker/opts.hpp"
#include "worker/session.hpp"

namespace pontis::host {

// What a session runs with: the desktop and the peers of this process, and
// any features of its own (tests plug theirs in here).
struct SessionRuntime {
  worker::SessionEnv env;
  worker::SessionPlugins plugins;
  // How an autonomous session's assistant reaches the relay and the person.
  ai::AssistantSetup assistant;
};
// The system desktop, the person's dialogs and, when built in, the WebRTC peer backend.
SessionRuntime systemSessionRuntime();

// What the session's creator hands its features.
struct FeatureInputs {
  // The consent hooks of the command runner; none: commands are not offered.
  std::optional<exec::ExecHost> exec;
  ai::AssistantOpts assistant;
};

// The runtime's features and those the options ask for: an autonomous session
// gets the assistant, a viewer session the command runner when commands are
// offered, and with it the browser runner when this account has a browser.
worker::SessionPlugins sessionPlugins(const worker::Opts& opts, const FeatureInputs& inputs,
                                      const SessionRuntime& runtime);

core::Status runComposedSession(const core::Context& ctx, const worker::Opts& opts, const FeatureInputs& inputs,
                                const SessionRuntime& runtime);

}  // namespace pontis::host
