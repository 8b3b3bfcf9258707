// Where the host keeps its files: the machine state directory (identity,
// tokens, overlay, session state), the user state directory (log, sign-in
// token) and the user input directory (requests from the tray).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace pontis::state {

// Candidates in order: $PONTIS_REMOTE_STATE_DIR when set, "/var/lib/pontis-remote",
// $XDG_STATE_HOME/pontis-remote (default ~/.local/state/pontis-remote), the
// executable's directory, ".".
std::vector<std::string> stateDirCandidates();

// The first writable candidate, "." when none is.
std::string chooseStateDir(const std::vector<std::string>& candidates);

inline constexpr const char* kPackagedStateDir = "/var/lib/pontis-remote";

// $PONTIS_REMOTE_STATE_DIR when set, else the packaged install's directory.
std::string packagedStateDir();

// The packaged directory when it exists (writable or not), else the first
// writable candidate.
std::string chooseDeviceDir(const std::string& packaged, const std::vector<std::string>& candidates);

// The machine state directory, chosen once per process so that a passing
// write failure cannot move the device identity mid-run.
std::string deviceDir();

// Whether this process can write the machine state directory (asked once).
bool deviceDirWritable();

// Writes to the machine state directory need a privileged process: it is the
// packaged one and this process cannot write it. Such a process reads the
// machine identity and refuses privileged writes.
bool stateNeedsElevation();
// "user" inside deviceDir when that is a real directory and deviceDir is not
// writable (answer computed once per process); otherwise deviceDir.
std::string userStateDir();
// "user" inside deviceDir when that is an existing directory; otherwise deviceDir.
std::string userInputDir();

// Creates the directory (0755) and writes and removes a probe file.
std::pair<bool, core::Error> dirWritable(const std::string& dir);

// Pure decisions, for tests.
std::string pickUserStateDir(const std::string& machineDir, bool machineWritable);
std::string pickUserInputDir(const std::string& machineDir);

// Forget the cached choices (tests only).
void resetStateDirCacheForTests();

}  // namespace pontis::state
