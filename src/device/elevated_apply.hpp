// Privileged writes to the machine state directory: the requester that hands a
// request file to an elevated copy of this program, and that copy's command.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "device/device_file.hpp"

namespace pontis::device {

using ElevatedLauncher = std::function<core::Status(const std::vector<std::string>& args)>;

inline constexpr std::chrono::seconds kElevatedApplyWait{120};

// Asks the elevated helper to perform `op` and waits for its answer.
core::Status requestElevatedApply(const std::string& op, const std::string& passwordHash,
                                  const std::optional<DeviceFile>& device, const std::string& token);
core::Status requestElevatedApplyWith(const std::string& dir, const ElevatedLauncher& launch,
                                      std::chrono::milliseconds wait, const std::string& op,
                                      const std::string& passwordHash, const std::optional<DeviceFile>& device,
                                      const std::string& token);

// Starts this program elevated with `args`; this platform has no elevation prompt.
core::Status launchElevatedHelper(const std::vector<std::string>& args);

// Where and as what the elevated-apply command works.
struct ElevatedApplyEnv {
  std::string inputDir;  // holds the request and error files
  bool stateWritable = false;
  std::string hwid;
  std::string devicePath;
  std::string passwordHashPath;
  std::string deviceTokenPath;
};

// The elevated-apply command; `args` follow "elevated-apply". Answers 0 when
// applied, 1 when refused or failed (the reason in the error file), 2 for a bad
// command line.
int runElevatedApply(const std::vector<std::string>& args);
int runElevatedApplyWith(const std::vector<std::string>& args, const ElevatedApplyEnv& env);

// 32 lower-case hexadecimal digits.
bool validElevatedRequestId(std::string_view id);

}  // namespace pontis::device
