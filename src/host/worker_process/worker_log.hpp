// Where the worker writes its log, and the logger itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "host/worker_process/worker_args.hpp"

namespace pontis::host {

inline constexpr const char* kWorkerLogName = "pontis-worker.log";

// Candidates in order: the executable's directory, $ProgramData/pontis-remote/user,
// the user cache directory's pontis-remote, then $TMPDIR (or /tmp)/pontis-remote.
std::vector<std::string> workerLogDirs(const std::string& exePath, const EnvLookup& env = processEnv);

// Creates the directory (owner only) when missing; accepts it only when it is a
// real directory of the effective user that group and others cannot write, and a
// probe file can be created and removed in it.
bool dirWritable(const std::string& dir);

std::optional<std::string> pickWorkerLogDir(const std::vector<std::string>& candidates);

// Debug and up to "pontis-worker.log" in the first usable candidate, else to standard error.
core::Logger workerLogger(const std::string& exePath, const EnvLookup& env = processEnv);

}  // namespace pontis::host
