// Sessions that run in the test's process on a fake desktop: no X server,
// no peers beyond the relay.
#pragma once

#include <memory>

#include "host/connect/session_core.hpp"
#include "platform/desktop.hpp"
#include "support/platform/fake_os_layer.hpp"

namespace pontis::host {

inline SessionRuntime fakeSessionRuntime() {
  SessionRuntime rt;
  rt.env.desktop = std::make_shared<platform::Desktop>(std::make_shared<platform::FakeOsLayer>());
  return rt;
}

}  // namespace pontis::host
