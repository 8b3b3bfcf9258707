// What a session in this process runs with: the desktop and the peers. The
// worker role and the console's in-process sessions both start from the
// system's; tests give their own.
#pragma once

#include "worker/session.hpp"

namespace pontis::host {

struct SessionRuntime {
  worker::SessionEnv env;
  worker::SessionPlugins plugins;
};

// The system desktop and, when built in, the WebRTC peer backend.
SessionRuntime systemSessionRuntime();

}  // namespace pontis::host
