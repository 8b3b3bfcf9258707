// The calls that tell the service something ended get their own deadline, so
// they are sent also while the host is stopping.
#pragma once

#include <chrono>

#include "core/context.hpp"

namespace pontis::host {

inline core::Context finalCallContext() {
  return core::withTimeout(core::Context::background(), std::chrono::seconds(5)).first;
}

}  // namespace pontis::host
