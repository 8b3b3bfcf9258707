// Processes started by a root host as another user: that user's uid, gid and
// groups, a given environment and nothing of the host's, its own process group.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace pontis::platform {

struct UserAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, as initgroups would set them
  std::string name;
  std::string home;
  std::string shell;
};

// From the password and group databases.
core::Result<UserAccount> lookupUser(uid_t uid);

// Starts argv (argv[0] found on this process's search path when it has no
// slash) as `who` with exactly `env`, in the home directory (or "/"), standard
// input, output and error on /dev/null, no other descriptor, default signal
// handling, in a process group of its own. The
// child is known to killProcess, killProcessGroup and waitForProcessExit.
// Only root may start a process as somebody else.
core::Result<int> launchAsUser(const std::vector<std::string>& argv, const UserAccount& who,
                               const std::vector<std::string>& env);

// The same, waited for: the exit status, or -1 when it was killed, could not
// start, its status could not be learned, or ctx ended first (its process
// group is then killed).
int runAsUser(const core::Context& ctx, const std::vector<std::string>& argv, const UserAccount& who,
              const std::vector<std::string>& env);

}  // namespace pontis::platform
