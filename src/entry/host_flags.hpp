// The host's command-line flags, registered over the finished configuration.
#pragma once

#include <string>

#include "config/config.hpp"
#include "core/flags.hpp"

namespace pontis::entry {

struct HostSwitches {
  std::string operatorAddress;
  bool installService = false;
  bool uninstallService = false;
  bool service = false;  // accepted, read by nothing
  // The console's account and device requests, and staying on for presence
  // and the standing PIN after the requests.
  bool signIn = false;
  bool signOut = false;
  bool registerDevice = false;
  bool unregisterDevice = false;
  bool stay = false;
};

// Registers the "pontis-remote" flag set in its documented order. Every flag
// that writes the configuration takes the current value as its default, except
// `no-update`, which resets NoUpdate to false at registration.
void registerHostFlags(core::FlagSet& fs, config::Config& cfg, HostSwitches& sw);

}  // namespace pontis::entry
