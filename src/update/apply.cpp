/*
 * Swaps a new executable in over the running one and re-executes the process from it, and finds
 * which Debian package lists a path. replaceExecutable copies the old file's owner and permission
 * bits onto the new file through one descriptor, syncs it, renames it into place and syncs the
 * directory. applySelfUpdate then calls the given restart callback, or restartInto when none is
 * given. restartInto rebuilds argv from /proc/self/cmdline and calls execv. dpkgOwner scans the
 * .list files in the info directory line by line for the path or its merged-/usr alias.
 */
#include "update/apply.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/files.hpp"

namespace pontis::update {
namespace {

core::Error sysError(const std::string& what, int err) {
  return core::Error::wrap(what, core::Error(std::strerror(err)));
}

// The other spelling of a path under merged /usr: /usr/bin/x ↔ /bin/x.
std::string mergedUsrAlias(const std::string& path) {
  for (const char* dir : {"/bin/", "/sbin/", "/lib/"}) {
    // For "/usr/bin/x" this returns "/bin/x" by dropping the four characters of "/usr"; for
    // "/bin/x" it returns "/usr/bin/x"; any other path gets an empty alias.
    if (path.starts_with(std::string("/usr") + dir)) return path.substr(4);
    if (path.starts_with(dir)) return "/usr" + path;
  }
  return {};
}

bool listHas(const std::string& listFile, const std::string& a, const std::string& b) {
  auto text = core::readFile(listFile);
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // Lines are compared whole. An empty b is skipped, so an empty line cannot match a path that
    // has no alias.
    if (line == a || (!b.empty() && line == b)) return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

core::Status syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::fail(sysError("open " + dir, errno));
  const bool ok = ::fsync(fd) == 0;
  // errno is saved before close, which may overwrite it.
  const int err = errno;
  ::close(fd);
  if (!ok) return core::fail(sysError("sync " + dir, err));
  return core::ok();
}

core::Result<std::vector<std::string>> ownArguments() {
  auto text = core::readFile("/proc/self/cmdline");
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> args;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // Each argument is NUL-terminated, so the text normally ends in a NUL and the loop stops on an
    // empty rest without adding an empty argument.
    const auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  if (args.empty()) return core::fail("no arguments in /proc/self/cmdline");
  return args;
}

}  // namespace

std::string dpkgOwner(const std::string& path, const std::string& infoDir) {
  const std::string alias = mergedUsrAlias(path);
  DIR* d = ::opendir(infoDir.c_str());
  if (d == nullptr) return {};
  std::string owner;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Skips ".", "..", a name that is just ".list", and any name that does not end in ".list".
    if (name.size() <= 5 || !name.ends_with(".list")) continue;
    if (listHas(core::pathJoin(infoDir, name), path, alias)) {
      owner = name.substr(0, name.size() - 5);
      // "libfoo:amd64.list" gives the owner "libfoo".
      if (const auto colon = owner.find(':'); colon != std::string::npos) owner.resize(colon);
      break;
    }
  }
  ::closedir(d);
  return owner;
}

core::Status replaceExecutable(const std::string& exePath, const std::string& newPath) {
  struct stat old {};
  if (::stat(exePath.c_str(), &old) != 0) return core::fail(sysError("stat " + exePath, errno));
  const int fd = ::open(newPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::fail(sysError("open " + newPath, errno));
  // Never more than rwxr-xr-x: no set-id bits and nothing writable by others.
  const mode_t mode = (old.st_mode & 0777 & ~mode_t(022)) | S_IRWXU;
  core::Status st = core::ok();
  // Only root may hand the file to another owner; other processes leave the ownership as it is.
  if (::geteuid() == 0 && ::fchown(fd, old.st_uid, old.st_gid) != 0)
    st = core::fail(sysError("chown " + newPath, errno));
  if (st && ::fchmod(fd, mode) != 0) st = core::fail(sysError("chmod " + newPath, errno));
  if (st && ::fsync(fd) != 0) st = core::fail(sysError("sync " + newPath, errno));
  ::close(fd);
  if (!st) return st;
  // rename replaces the target atomically only within one filesystem, so newPath has to be on the
  // same filesystem as exePath.
  if (::rename(newPath.c_str(), exePath.c_str()) != 0) return core::fail(sysError("rename " + newPath, errno));
  return syncDir(core::pathDir(exePath));
}

core::Status restartInto(const std::string& exePath) {
  auto args = ownArguments();
  if (!args) return core::failWrap("restart", args.error());
  std::vector<char*> argv;
  for (auto& a : *args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Flushes every stdio stream, because execv discards anything still buffered.
  std::fflush(nullptr);
  ::execv(exePath.c_str(), argv.data());
  // execv returns only when it fails.
  return core::fail(sysError("restart: exec " + exePath, errno));
}

core::Status applySelfUpdate(const std::string& exePath, const std::string& newPath, const Restart& restart) {
#if defined(__linux__)
  if (auto st = replaceExecutable(exePath, newPath); !st) return st;
  return restart ? restart(exePath) : restartInto(exePath);
#else
  (void)exePath;
  (void)newPath;
  (void)restart;
  return core::fail("self-update unsupported on this OS");
#endif
}

}  // namespace pontis::update
