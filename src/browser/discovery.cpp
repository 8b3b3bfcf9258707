/*
 * Decides whether this account may drive a browser and picks the first installed candidate.
 * detectBrowser checks the effective user and the display environment with browserDesktopUser.
 * findBrowser then tries each candidate in order through browserExists, which resolves bare names
 * along PATH and rejects directories and snap installs, found by resolved path or by a wrapper
 * script's opening bytes.
 */
#include "browser/discovery.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "core/text.hpp"

namespace pontis::browser {
namespace {

bool isSnapWrapper(const std::string& resolved) {
  // A resolved path under /snap/ or ending in /snap, as when the name is a link to a snap
  // launcher, counts as a snap install.
  if (resolved.starts_with("/snap/")) return true;
  if (resolved.size() >= 5 && resolved.ends_with("/snap")) return true;
  // Some distributions ship a small script that hands over to the snap.
  std::ifstream f(resolved, std::ios::binary);
  char head[4096];
  f.read(head, sizeof head);
  const std::string_view text(head, static_cast<size_t>(f.gcount()));
  return text.starts_with("#!") && text.find("/snap/bin/") != std::string_view::npos;
}

std::optional<std::string> usableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  char buf[PATH_MAX];
  // The resolved path serves only the snap test; the path as given is what is returned.
  const std::string resolved = ::realpath(path.c_str(), buf) ? std::string(buf) : path;
  if (isSnapWrapper(resolved)) return std::nullopt;
  return path;
}

}  // namespace

bool browserDesktopUser(const std::string& user, const std::string& os, const EnvLookup& env) {
  const std::string u = core::asciiLower(core::trimSpace(user));
  // A SYSTEM account, bare or with a domain prefix such as "nt authority\system", never qualifies;
  // names are compared trimmed and lower-cased.
  if (u == "system" || (u.size() >= 7 && u.ends_with("\\system"))) return false;
  if (os == "windows") return true;
  if (u == "root") return false;
  // Other systems allow any remaining user; Linux also needs DISPLAY or WAYLAND_DISPLAY set.
  if (os != "linux") return true;
  return !env("DISPLAY").empty() || !env("WAYLAND_DISPLAY").empty();
}

std::vector<BrowserCandidate> browserCandidates() {
  return {
      {"google-chrome-stable", "chrome"},
      {"google-chrome", "chrome"},
      {"microsoft-edge-stable", "edge"},
      {"microsoft-edge", "edge"},
      {"chromium", "chromium"},
      {"chromium-browser", "chromium"},
      {"/opt/google/chrome/chrome", "chrome"},
      {"/opt/microsoft/msedge/msedge", "edge"},
  };
}

std::optional<std::string> browserExists(const std::string& path, const std::string& searchPath) {
  if (path.empty()) return std::nullopt;
  // A name containing a slash or backslash is a path and is checked as it stands, without the
  // search path.
  if (path.find('/') != std::string::npos || path.find('\\') != std::string::npos) return usableFile(path);
  size_t start = 0;
  // The <= visits an empty last entry after a trailing colon, and an empty searchPath runs the
  // loop once; empty entries are then skipped below.
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    const std::string dir = searchPath.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;  // a relative entry would depend on the working directory
    const std::string full = dir + "/" + path;
    // An entry must be executable by this process before the usable-file checks run.
    if (::access(full.c_str(), X_OK) != 0) continue;
    if (auto ok = usableFile(full)) return ok;
  }
  return std::nullopt;
}

std::optional<BrowserInstall> findBrowser(const std::vector<BrowserCandidate>& candidates,
                                          const std::string& searchPath) {
  for (const auto& c : candidates) {
    if (auto p = browserExists(c.path, searchPath)) return BrowserInstall{*p, c.name};
  }
  return std::nullopt;
}

std::optional<BrowserInstall> detectBrowser() {
  std::string user;
  if (const passwd* pw = ::getpwuid(::geteuid())) user = pw->pw_name;
  const EnvLookup env = [](const std::string& k) {
    const char* v = std::getenv(k.c_str());
    return std::string(v ? v : "");
  };
  // Called with "linux" as the system, so both the root and the display rules apply here.
  if (!browserDesktopUser(user, "linux", env)) return std::nullopt;
  return findBrowser(browserCandidates(), env("PATH"));
}

}  // namespace pontis::browser
