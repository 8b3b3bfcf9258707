// The `service` role: keeps presence running with the device credentials on
// disk and starts it again whenever they change.
#pragma once

#include <sys/types.h>

#include <string>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/log.hpp"

namespace pontis::host {

// The modification time of a file in nanoseconds; 0 when it does not exist.
int64_t fileMTime(const std::string& path);

struct CredsTimes {
  int64_t device = 0;
  int64_t token = 0;
};

// Every `period`, compares the files' times with `seen`; cancels `presence`
// (and stops) once either differs.
void watchCredsChange(const core::Context& ctx, const core::CancelFn& presence, const std::string& devicePath,
                      const std::string& tokenPath, CredsTimes seen, const core::Logger& log,
                      core::Duration period = std::chrono::seconds(2));

// Runs until ctx ends.
void runServiceMain(const core::Context& ctx, const core::Logger& log);

}  // namespace pontis::host
