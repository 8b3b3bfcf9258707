// Runs a program as a child process for tests: arguments, extra environment,
// captured output, and a time limit after which the child is killed.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace pontis::testing {

struct ProcessResult {
  int exitCode = -1;   // -1 when killed by a signal or not started
  int termSignal = 0;  // the signal that ended it, if any
  bool timedOut = false;
  std::string out;
  std::string err;
};

ProcessResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace pontis::testing
