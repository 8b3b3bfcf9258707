// The set-password command: sets or clears the unattended password from a
// terminal or a script.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace pontis::device {

// `args` follow "set-password"; answers the exit status (0 done, 1 failed, 2 bad command line).
int runSetPassword(const std::vector<std::string>& args);

// A line from the terminal `fd` with echo off; the terminal's settings are
// restored afterwards. Fails when `fd` is not a terminal.
core::Result<std::string> readTerminalPassword(int fd);

}  // namespace pontis::device
