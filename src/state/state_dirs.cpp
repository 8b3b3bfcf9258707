/*
 * Decides where the host keeps its files by probing candidate directories in a fixed order, and
 * pins the machine directory and its writability for the whole process in a mutex-guarded cache.
 * deviceDir takes the packaged directory whenever it exists as a real directory, otherwise the
 * first candidate that a probe write succeeds in, and deviceDirWritable probes that choice once.
 * The user state and input directories are derived from the machine directory through a "user"
 * subdirectory: the pick functions hold those decisions, and the wrappers feed them the cached
 * values.
 */
#include "state/state_dirs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/files.hpp"

namespace pontis::state {

namespace {

std::string executableDir() {
  const std::string exe = core::executablePath();
  return exe.empty() ? std::string() : core::pathDir(exe);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// lstat does not follow a symbolic link, so a link to a directory counts as absent here, unlike in
// existingDirectory below.
bool realDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool existingDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Cache {
  std::mutex mu;
  std::optional<std::string> deviceDir;
  std::optional<bool> writable;
};

// A function-local static, built on first call and shared by deviceDir, deviceDirWritable and the
// test reset.
Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

std::vector<std::string> stateDirCandidates() {
  std::vector<std::string> out;
  if (auto v = env("PONTIS_REMOTE_STATE_DIR"); !v.empty()) out.push_back(v);
  out.push_back(kPackagedStateDir);
  std::string xdg = env("XDG_STATE_HOME");
  if (xdg.empty()) {
    if (auto home = env("HOME"); !home.empty()) xdg = home + "/.local/state";
  }
  // With HOME=/home/a and no XDG_STATE_HOME this adds "/home/a/.local/state/pontis-remote"; with
  // neither variable set, the entry is skipped.
  if (!xdg.empty()) out.push_back(xdg + "/pontis-remote");
  if (auto exe = executableDir(); !exe.empty()) out.push_back(exe);
  out.push_back(".");
  return out;
}

std::pair<bool, core::Error> dirWritable(const std::string& dir) {
  // The probe creates the directory as a side effect, and the directory stays even when the write
  // below then fails.
  if (auto st = core::mkdirAll(dir, 0755); !st) return {false, st.error()};
  const std::string probe = core::pathJoin(dir, ".pontis-write-probe");
  if (auto st = core::writeFile(probe, "x", 0600); !st) return {false, st.error()};
  ::unlink(probe.c_str());
  return {true, core::Error()};
}

std::string chooseStateDir(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (dirWritable(c).first) return c;
  }
  // "." is returned when no candidate passes, even though "." was itself among the candidates and
  // failed.
  return ".";
}

std::string packagedStateDir() {
  if (auto v = env("PONTIS_REMOTE_STATE_DIR"); !v.empty()) return v;
  return kPackagedStateDir;
}

std::string chooseDeviceDir(const std::string& packaged, const std::vector<std::string>& candidates) {
  // An existing packaged directory holds the machine's identity even when this
  // process cannot write it: falling through to a per-user directory would
  // provision a rival identity there.
  if (realDirectory(packaged)) return packaged;
  return chooseStateDir(candidates);
}

std::string deviceDir() {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  if (!c.deviceDir) c.deviceDir = chooseDeviceDir(packagedStateDir(), stateDirCandidates());
  return *c.deviceDir;
}

// deviceDir is called before the lock is taken, because it locks the same mutex and std::mutex is
// not recursive.
bool deviceDirWritable() {
  const std::string dir = deviceDir();
  auto& c = cache();
  std::lock_guard lock(c.mu);
  if (!c.writable) c.writable = dirWritable(dir).first;
  return *c.writable;
}

bool stateNeedsElevation() { return !deviceDirWritable(); }

std::string pickUserStateDir(const std::string& machineDir, bool machineWritable) {
  const std::string user = core::pathJoin(machineDir, "user");
  if (realDirectory(user) && !machineWritable) return user;
  return machineDir;
}

std::string pickUserInputDir(const std::string& machineDir) {
  const std::string user = core::pathJoin(machineDir, "user");
  return existingDirectory(user) ? user : machineDir;
}

std::string userStateDir() { return pickUserStateDir(deviceDir(), deviceDirWritable()); }

std::string userInputDir() { return pickUserInputDir(deviceDir()); }

void resetStateDirCacheForTests() {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  c.deviceDir.reset();
  c.writable.reset();
}

}  // namespace pontis::state
