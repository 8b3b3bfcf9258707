// Throw-away browser profiles: where they live, making one, and removing
// stale ones without ever following a link planted beside them.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/error.hpp"

namespace pontis::browser {

inline constexpr const char* kProfilePrefix = "pontis-browser-";
inline constexpr auto kStaleProfileAge = std::chrono::hours(1);

// The account's runtime directory (XDG_RUNTIME_DIR) when set, else TMPDIR, else "/tmp".
std::string profileBaseDir();

// A new 0700 profile directory "pontis-browser-<random>" under `base`.
core::Result<std::string> createProfileDir(const std::string& base);

// Whether a live browser holds the profile (its SingletonLock names a process
// that exists, or one we may not signal).
bool browserProfileInUse(const std::string& dir);

struct SweepRules {
  std::chrono::system_clock::time_point now;
  // Profiles not modified for this long are stale.
  std::chrono::seconds minAge = std::chrono::duration_cast<std::chrono::seconds>(kStaleProfileAge);
  // Also stale at once: a profile whose lock names a browser that is gone.
  bool deadLockIsStale = false;
};

// Removes stale profiles in `base` that this account owns and no live browser
// holds; answers how many. Entries are checked on an open handle and removed
// relative to it, so a link or a swapped entry is never followed.
int sweepStaleBrowserProfiles(const std::string& base, const SweepRules& rules,
                              const std::function<bool(const std::string&)>& inUse);

// The sweep a worker runs once when it starts: a worker killed on a session
// switch may have left a profile behind, and it must not stay until the next
// launch plus an hour.
int sweepProfilesAtWorkerStart();

// Removes a profile directory made by this process (links inside are removed,
// never followed). True when it is gone.
bool removeProfileDir(const std::string& dir);

}  // namespace pontis::browser
