#include "platform/login_session/x_authority.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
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

namespace {

// Who listens on the socket, as the kernel recorded it when it listened.
core::Result<ucred> socketPeer(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return core::fail("socket path too long");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::fail(errnoText("socket", errno));
  ucred cred{};
  socklen_t len = sizeof cred;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0;
  const int err = errno;
  ::close(fd);
  if (!ok) return core::fail(errnoText("connect", err));
  return cred;
}

// The four user ids of a process's "Uid:" line (real, effective, saved, file system).
std::optional<std::array<uid_t, 4>> processUids(const std::string& statusText) {
  const size_t at = statusText.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::array<uid_t, 4> ids{};
  const char* p = statusText.c_str() + at + 5;
  for (auto& id : ids) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(p, &end, 10);
    if (end == p) return std::nullopt;
    id = uid_t(v);
    p = end;
  }
  return ids;
}

}  // namespace

core::Result<XServerProcess> findXServer(const std::string& display, const XServerLookup& where) {
  // ":1.0" is served by the server of ":1".
  const std::string server = display.substr(0, display.find('.'));
  const auto none = [&] { return core::fail(fmt::format("no X server is running for display {}", server)); };
  if (!isLocalDisplay(server)) return none();
  auto peer = socketPeer(where.socketDir + "/X" + server.substr(1));
  if (!peer) return none();
  const std::string dir = fmt::format("{}/{}", where.procRoot, peer->pid);
  auto status = core::readFile(dir + "/status");
  const auto uids = status ? processUids(*status) : std::nullopt;
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink(dir + "/exe", ec).string();
  if (!uids || ec) return none();
  if (!isXServerName(exe)) return core::fail(fmt::format("the listener of display {} is not an X server", server));
  XServerProcess x;
  x.pid = peer->pid;
  x.owner = (*uids)[0];
  x.exe = exe;
  // A root-owned program that nobody else can replace, run by root from the start.
  struct stat st {};
  const bool rootProgram = ::stat((dir + "/exe").c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0;
  x.privileged =
      peer->uid == 0 && rootProgram && std::all_of(uids->begin(), uids->end(), [](uid_t id) { return id == 0; });
  // Empty while the process is still inside exec (or gone): nothing to vouch for yet.
  auto cmdline = core::readFile(dir + "/cmdline");
  const auto args = cmdline ? splitNul(*cmdline) : std::vector<std::string>{};
  if (args.empty()) return none();
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "-auth") x.authFile = args[i + 1];
  }
  return x;
}

namespace {

// Opens `path` for reading only when every directory on the way belongs to
// root and nobody else can change it (a root-owned sticky directory such as
// /tmp only on the way, not as the file's own), without following links.
core::Result<int> openRootOnlyFile(const std::string& path) {
  const auto refused = [&] {
    return core::fail(fmt::format("the X server's authority file {} is not in a directory only root can write", path));
  };
  if (path.empty() || path[0] != '/') return refused();
  std::vector<std::string> parts;
  for (size_t at = 1; at <= path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string part = path.substr(at, end - at);
    if (part == "..") return refused();
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  if (parts.empty()) return refused();
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; dir >= 0; ++i) {
    struct stat st {};
    const bool last = i + 1 == parts.size();
    bool safe = ::fstat(dir, &st) == 0 && st.st_uid == 0;
    if (safe && (st.st_mode & 022) != 0) {
      // Others may add to a sticky directory but not replace root's entries in it.
      struct stat next {};
      safe = !last && (st.st_mode & S_ISVTX) != 0 &&
             ::fstatat(dir, parts[i].c_str(), &next, AT_SYMLINK_NOFOLLOW) == 0 && next.st_uid == 0;
    }
    if (!safe) {
      ::close(dir);
      return refused();
    }
    if (last) break;
    const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  if (dir < 0) return core::fail(errnoText("open the X server's authority file", errno));
  const int fd = ::openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  const int err = errno;
  ::close(dir);
  if (fd < 0) return core::fail(errnoText("open the X server's authority file", err));
  return fd;
}

}  // namespace

core::Result<WorkerXAuthority> workerXAuthority(const GraphicalSession& s, uid_t uid, gid_t gid,
                                                const std::string& sessionXAuth, const std::string& copyDir,
                                                const XServerLookup& where) {
  // The person's processes read it themselves; root does not open it.
  if (!sessionXAuth.empty()) return WorkerXAuthority{sessionXAuth, ""};
  auto server = findXServer(s.display, where);
  if (!server) return std::unexpected(server.error());
  // Root's or the person's: one that another user started is never used.
  if (server->owner != 0 && server->owner != uid) {
    return core::fail(fmt::format("the X server of display {} belongs to another user", s.display));
  }
  if (server->authFile.empty()) return WorkerXAuthority{};
  // A server of the person's own: its -auth path is theirs to name, so root must not read it for them.
  if (server->owner == uid) return WorkerXAuthority{server->authFile, ""};
  if (!server->privileged) {
    return core::fail(fmt::format("the X server of display {} is not root's own program", s.display));
  }

  auto opened = openRootOnlyFile(server->authFile);
  if (!opened) return std::unexpected(opened.error());
  const int in = *opened;
  struct stat st {};
  std::string data;
  bool ok = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && size_t(st.st_size) <= kMaxAuthorityBytes;
  char buf[8192];
  ssize_t n = 0;
  while (ok && (n = ::read(in, buf, sizeof buf)) > 0 && data.size() <= kMaxAuthorityBytes) data.append(buf, size_t(n));
  ::close(in);
  if (!ok || n < 0 || data.size() > kMaxAuthorityBytes) {
    return core::fail("the X server's authority file is not a readable regular file");
  }

  // The copy's directory is root's and closed to writers, so nobody can swap
  // a link in; the person may pass through it to their own file.
  if (::mkdir(copyDir.c_str(), 0711) != 0 && errno != EEXIST)
    return core::fail(errnoText("make the authority directory", errno));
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
