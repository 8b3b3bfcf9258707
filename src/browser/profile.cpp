/*
 * Creates, checks and removes throw-away browser profile directories. profileBaseDir picks the
 * parent directory, createProfileDir makes a private directory there, and browserProfileInUse
 * reads the profile's SingletonLock link to tell whether the process it names still runs. Every
 * removal goes through removeOwnedDirAt: it opens the entry with O_NOFOLLOW, checks type and owner
 * on that handle, asks a caller's predicate, then empties the entry with removeContentsAt and
 * removes it relative to the parent's handle. The sweep applies this to each entry carrying the
 * profile prefix, and removeProfileDir applies it to one.
 */
#include "browser/profile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/files.hpp"

namespace pontis::browser {
namespace {

// Deepest nesting removeContentsAt descends into; anything deeper stays in place and is reported
// as not all removed, so recursion depth stays bounded.
constexpr int kMaxDepth = 128;

// An unset variable and an empty one both give the fallback.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

// lstat, so a link pointing at a directory is rejected; the directory must also belong to the
// effective user.
bool isOwnDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// The pid named by a SingletonLock target ("host-1234"); 0 when none.
long lockPid(const std::string& target) {
  // The last dash is used, so a host name with dashes still works: "my-host-1234" gives "1234" and
  // then 1234; "host-12a", "host-0" and "host--5" all give 0.
  const size_t dash = target.rfind('-');
  if (dash == std::string::npos) return 0;
  const std::string_view digits(target.data() + dash + 1, target.size() - dash - 1);
  long pid = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || p != digits.data() + digits.size() || pid <= 0) return 0;
  return pid;
}

std::optional<std::string> readLinkAt(int dirfd, const char* name) {
  char buf[4096];
  const ssize_t n = ::readlinkat(dirfd, name, buf, sizeof buf);
  // A link that fills the whole buffer may have been cut short, so it counts as unreadable like an
  // error; readlinkat adds no NUL, so the length is taken from its result.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Signal 0 only checks existence; EPERM means the process exists under another user, so it still
// counts as alive.
bool processExists(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// Empties the directory open at `fd`, never following links; true when all went.
bool removeContentsAt(int fd, int depth) {
  if (depth > kMaxDepth) return false;
  // closedir closes the descriptor fdopendir was given, so a duplicate is listed and `fd` stays
  // open for the caller and the *at calls.
  const int listFd = ::dup(fd);
  if (listFd < 0) return false;
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    ::close(listFd);
    return false;
  }
  // Names are collected and the listing closed before anything is removed, so deletion never runs
  // while readdir is still walking.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  bool all = true;
  for (const auto& name : names) {
    struct stat st {};
    // An entry that vanished after the listing is skipped without counting as a failure.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // If the entry was swapped for a link after fstatat, O_NOFOLLOW makes the open fail and the
      // entry counts as not removed.
      const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        all = false;
        continue;
      }
      // The recursive call comes first, so it runs even when an earlier entry has already failed.
      all = removeContentsAt(sub, depth + 1) && all;
      ::close(sub);
      // Removing the directory fails if anything was left inside it, which marks the whole call as
      // incomplete.
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) all = false;
    } else if (::unlinkat(fd, name.c_str(), 0) != 0) {
      all = false;
    }
  }
  return all;
}

// Removes `name` inside the directory open at `parent` when it is a directory
// we own that `keep` does not protect, checked on its own handle.
bool removeOwnedDirAt(int parent, const std::string& name, const std::function<bool(int, const struct stat&)>& remove) {
  // Type and ownership are checked on this handle, not the path; the predicate gets the same
  // handle and its stat. The result is true only when the entry itself was removed.
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool gone = false;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && remove(fd, st)) {
    // The result is ignored: a directory with anything left in it makes the unlinkat below fail,
    // so `gone` covers both steps.
    removeContentsAt(fd, 0);
    gone = ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
  }
  ::close(fd);
  return gone;
}

}  // namespace

std::string profileBaseDir() {
  const std::string runtime = envOr("XDG_RUNTIME_DIR", "");
  // The runtime directory is used only when it is absolute and is a real directory owned by us;
  // the TMPDIR or /tmp fallback gets no such check.
  if (!runtime.empty() && runtime[0] == '/' && isOwnDirectory(runtime)) return runtime;
  return envOr("TMPDIR", "/tmp");
}

core::Result<std::string> createProfileDir(const std::string& base) {
  std::string templ = core::pathJoin(base, std::string(kProfilePrefix) + "XXXXXX");
  // mkdtemp replaces the XXXXXX in place, so `templ` becomes the new path; the chmod sets mode
  // 0700 again.
  if (!::mkdtemp(templ.data())) return core::fail(std::string("browser profile: ") + std::strerror(errno));
  ::chmod(templ.c_str(), 0700);
  return templ;
}

bool browserProfileInUse(const std::string& dir) {
  // No link, or a target that cannot be read, means not in use.
  const auto target = readLinkAt(AT_FDCWD, core::pathJoin(dir, "SingletonLock").c_str());
  if (!target) return false;
  const long pid = lockPid(*target);
  return pid > 0 && processExists(pid);
}

int sweepStaleBrowserProfiles(const std::string& base, const SweepRules& rules,
                              const std::function<bool(const std::string&)>& inUse) {
  // This handle stays open for every removal, so each name is resolved in the same directory even
  // if the path `base` is replaced meanwhile.
  const int dirfd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return 0;
  const int listFd = ::dup(dirfd);
  DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (!d) {
    if (listFd >= 0) ::close(listFd);
    ::close(dirfd);
    return 0;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(kProfilePrefix)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  int removed = 0;
  // With now at 10000 s and minAge 3600 s, the cutoff is 6400: an mtime of 6400 is stale and 6401
  // is not, unless the dead-lock rule applies.
  const auto cutoff = std::chrono::system_clock::to_time_t(rules.now - rules.minAge);
  for (const auto& name : names) {
    const std::string path = core::pathJoin(base, name);
    // The in-use check runs first, so a live browser's profile is kept however old it is. `inUse`
    // is given the path, while the dead-lock check reads the lock through the handle.
    const bool gone = removeOwnedDirAt(dirfd, name, [&](int fd, const struct stat& st) {
      if (inUse(path)) return false;
      if (st.st_mtime <= cutoff) return true;
      if (!rules.deadLockIsStale) return false;
      // A lock left by a browser that is gone: its worker died with it.
      const auto target = readLinkAt(fd, "SingletonLock");
      // A profile with no lock, or one whose holder still exists or cannot be signalled, stays
      // until it is old enough.
      return target && lockPid(*target) > 0 && !processExists(lockPid(*target));
    });
    if (gone) ++removed;
  }
  ::close(dirfd);
  return removed;
}

int sweepProfilesAtWorkerStart() {
  // Uses the default minAge of kStaleProfileAge, with the dead-lock rule turned on.
  return sweepStaleBrowserProfiles(profileBaseDir(), {.now = std::chrono::system_clock::now(), .deadLockIsStale = true},
                                   browserProfileInUse);
}

bool removeProfileDir(const std::string& dir) {
  // The name is what follows the last slash, or the whole string when there is none.
  const std::string parent = core::pathDir(dir);
  const size_t slash = dir.rfind('/');
  const std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
  const int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return false;
  // A predicate that is always true still leaves the type and ownership checks in force; the
  // result is ignored because the check below decides.
  removeOwnedDirAt(pfd, name, [](int, const struct stat&) { return true; });
  struct stat st {};
  // True only when the entry no longer exists, so a directory already missing before the call also
  // gives true; any other stat error gives false.
  const bool gone = ::fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  ::close(pfd);
  return gone;
}

}  // namespace pontis::browser
