#include "platform/login_session/x_authority.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/files.hpp"

namespace pontis::platform {
namespace {

constexpr size_t kMaxAuthorityBytes = 1 << 20;

std::vector<std::string> splitNul(const std::string& block) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < block.size()) {
    const size_t end = std::min(block.find('\0', at), block.size());
    out.emplace_back(block.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool isXServerName(const std::string& argv0) {
  const std::string base = argv0.substr(argv0.rfind('/') == std::string::npos ? 0 : argv0.rfind('/') + 1);
  static constexpr std::array<const char*, 8> kNames = {"X",      "Xorg",  "Xvfb",      "Xwayland",
                                                        "Xephyr", "Xnest", "Xtigervnc", "Xvnc"};
  for (const char* n : kNames) {
    if (base == n) return true;
  }
  return false;
}

std::string errnoText(const char* what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

}  // namespace

std::vector<XServerProcess> findXServers(const std::string& display, const std::string& procRoot) {
  // ":1.0" is served by the server of ":1".
  const std::string server = display.substr(0, display.find('.'));
  std::vector<XServerProcess> found;
  DIR* proc = ::opendir(procRoot.c_str());
  if (proc == nullptr) return found;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string dir = procRoot + "/" + e->d_name;
    auto cmdline = core::readFile(dir + "/cmdline");
    if (!cmdline) continue;
    const auto args = splitNul(*cmdline);
    if (args.empty() || !isXServerName(args[0])) continue;
    bool serves = false;
    std::string auth;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == server) serves = true;
      if (args[i] == "-auth" && i + 1 < args.size()) auth = args[i + 1];
    }
    struct stat st {};
    if (serves && ::stat(dir.c_str(), &st) == 0) found.push_back({pid_t(pid), st.st_uid, auth});
  }
  ::closedir(proc);
  return found;
}

core::Result<WorkerXAuthority> workerXAuthority(const GraphicalSession& s, uid_t uid, gid_t gid,
                                                const std::string& sessionXAuth, const std::string& copyDir,
                                                const std::string& procRoot) {
  // The person's processes read it themselves; root does not open it.
  if (!sessionXAuth.empty()) return WorkerXAuthority{sessionXAuth, ""};
  const auto servers = findXServers(s.display, procRoot);
  if (servers.empty()) return core::fail(fmt::format("no X server is running for display {}", s.display.substr(0, s.display.find('.'))));
  // Root's or the person's: one that another user started is never used.
  auto server = std::find_if(servers.begin(), servers.end(),
                             [uid](const XServerProcess& x) { return x.owner == 0 || x.owner == uid; });
  if (server == servers.end()) {
    return core::fail(fmt::format("the X server of display {} belongs to another user", s.display));
  }
  if (server->authFile.empty()) return WorkerXAuthority{};
  // A server of the person's own: its -auth path is theirs to name, so root must not read it for them.
  if (server->owner == uid) return WorkerXAuthority{server->authFile, ""};

  const int in = ::open(server->authFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return core::fail(errnoText("open the X server's authority file", errno));
  struct stat st {};
  std::string data;
  bool ok = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kMaxAuthorityBytes;
  char buf[8192];
  ssize_t n = 0;
  while (ok && (n = ::read(in, buf, sizeof buf)) > 0 && data.size() <= kMaxAuthorityBytes) data.append(buf, size_t(n));
  ::close(in);
  if (!ok || n < 0 || data.size() > kMaxAuthorityBytes) {
    return core::fail("the X server's authority file is not a readable regular file");
  }

  // The copy's directory is root's and closed to writers, so nobody can swap
  // a link in; the person may pass through it to their own file.
  if (::mkdir(copyDir.c_str(), 0711) != 0 && errno != EEXIST) return core::fail(errnoText("make the authority directory", errno));
  struct stat dst {};
  if (::lstat(copyDir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode) || dst.st_uid != ::geteuid() ||
      (dst.st_mode & 022) != 0) {
    return core::fail("the authority directory " + copyDir + " is not a private directory of this user");
  }
  // Whatever the umask made of it: the person must pass through to their copy.
  if ((dst.st_mode & 07777) != 0711 && ::chmod(copyDir.c_str(), 0711) != 0) {
    return core::fail(errnoText("open the authority directory to its users", errno));
  }
  const std::string path = core::pathJoin(copyDir, fmt::format("xauth-{}-{}", uid, core::randomHex(8)));
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return core::fail(errnoText("create the authority copy", errno));
  size_t off = 0;
  bool wrote = true;
  while (off < data.size()) {
    const ssize_t w = ::write(out, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      wrote = false;
      break;
    }
    off += size_t(w);
  }
  const bool owned = ::fchown(out, uid, gid) == 0 && ::fchmod(out, 0600) == 0;
  ::close(out);
  if (!wrote || !owned) {
    ::unlink(path.c_str());
    return core::fail("could not write the authority copy");
  }
  return WorkerXAuthority{path, path};
}

void removeXAuthorityCopy(const std::string& copy) {
  if (!copy.empty()) ::unlink(copy.c_str());
}

}  // namespace pontis::platform
