// The process entry: picks the role from the first argument and runs it.
#pragma once

#include <string>
#include <vector>

namespace pontis::entry {

// `args` are the arguments after the program path; answers the exit status.
int dispatch(const std::vector<std::string>& args);

// The consent helper: parses its flags and, on this platform, always answers 1.
int runConsent(const std::vector<std::string>& args);

// The console host: log file, configuration, flags, then the run loop.
int runHost(const std::vector<std::string>& args);

// The headless service loop.
int runService(const std::vector<std::string>& args);

}  // namespace pontis::entry
