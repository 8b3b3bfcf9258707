// The remote-worker role: read the command line, open the worker log, run the session.
#pragma once

#include <string>
#include <vector>

namespace pontis::host {

// `args` follow "remote-worker". Answers the exit status: 0 after a normal end,
// 1 when the session failed, 2 for a bad command line.
int runWorker(const std::vector<std::string>& args);

}  // namespace pontis::host
