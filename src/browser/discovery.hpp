// Which installed Chromium-family browser to drive, and whether this account
// may drive one at all.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pontis::browser {

struct BrowserCandidate {
  std::string path;  // a bare name is looked up on the search path
  std::string name;  // "chrome", "edge" or "chromium"
};

struct BrowserInstall {
  std::string path;
  std::string name;
};

using EnvLookup = std::function<std::string(const std::string&)>;

// Whether browser automation may run for `user` on `os` ("linux", "windows", …).
bool browserDesktopUser(const std::string& user, const std::string& os, const EnvLookup& env);

// The Linux candidates in order of preference.
std::vector<BrowserCandidate> browserCandidates();

// The resolved path when `path` names a usable browser executable: bare names
// through `searchPath` (colon-separated), others must exist and not be a
// directory. A snap wrapper is refused: it cannot see a profile outside the
// snap's own directories.
std::optional<std::string> browserExists(const std::string& path, const std::string& searchPath);

// The first candidate that exists.
std::optional<BrowserInstall> findBrowser(const std::vector<BrowserCandidate>& candidates,
                                          const std::string& searchPath);

// The browser for this process's account and desktop, if any.
std::optional<BrowserInstall> detectBrowser();

}  // namespace pontis::browser
