/*
 * POSIX file helpers built on raw descriptors, each of which is closed on every return path.
 * Writes loop until every byte is out, and reads loop to end of file; both retry on EINTR.
 * atomicReplace layers a temporary file, sync and rename over the same write loop. readRegularFile
 * pairs lstat with fstat on the opened descriptor so it reads only the regular file it first
 * examined.
 */
#include "core/files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

#include "core/encoding.hpp"

namespace pontis::core {

namespace {

// Formats the message as "op path: " followed by strerror's text unchanged.
Error errnoError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

// write may take fewer bytes than asked, so the offset advances by what each call reports until
// all of data is written.
Status writeAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("write: ") + std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  return ok();
}

}  // namespace

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  // c_str would cut the path at an embedded NUL and open a different file.
  if (path.find('\0') != std::string::npos) return fail("open: path contains NUL");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(errnoError("open", path, errno));
  ::fchmod(fd, mode);
  auto st = writeAll(fd, data);
  // A close error is reported only when the write succeeded, so the first failure is the one
  // returned.
  if (::close(fd) != 0 && st) return fail(errnoError("close", path, errno));
  return st;
}

Status atomicReplace(const std::string& path, std::string_view data, mode_t mode, std::string_view tmpPrefix) {
  if (path.find('\0') != std::string::npos) return fail("open: path contains NUL");
  const std::string dir = pathDir(path);
  // The temporary file sits in the target's directory, so the rename stays within one file system;
  // 8 random bytes give 16 hex characters.
  const std::string tmp = pathJoin(dir, std::string(tmpPrefix) + randomHex(8) + ".tmp");
  // Created owner-only and never widened before the data is complete.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errnoError("create temp", tmp, errno));
  auto st = writeAll(fd, data);
  // The mode is applied only after the data is written, while the file is still private.
  if (st && ::fchmod(fd, mode) != 0) st = fail(errnoError("chmod", tmp, errno));
  // On disk before the rename makes it the file: a crash leaves the old or the new content.
  if (st && ::fsync(fd) != 0) st = fail(errnoError("sync", tmp, errno));
  if (::close(fd) != 0 && st) st = fail(errnoError("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail(errnoError("rename", tmp, errno));
  // Each step above runs only while st is good; after any failure the temporary file is unlinked
  // and that first error is returned.
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // Syncing the directory makes the rename itself durable; failures here are not reported.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return st;
}

Status writeSecretFile(const std::string& path, std::string_view data) {
  return atomicReplace(path, data, 0600, ".tmp-");
}

std::optional<std::string> readRegularFile(const std::string& path, size_t maxBytes) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  // lstat refuses a symbolic link here rather than following it.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return std::nullopt;
  // O_NOFOLLOW and the second check close the gap between lstat and open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat fst {};
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_ino != st.st_ino || fst.st_dev != st.st_dev) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  // The buffer is one byte larger than the limit, so a file that grew past maxBytes after the stat
  // is caught by the got > maxBytes check.
  out.resize(maxBytes + 1);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > maxBytes) return std::nullopt;
  out.resize(got);
  return out;
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close can overwrite it.
      int e = errno;
      ::close(fd);
      return fail(errnoError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string pathJoin(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  // "a" with "b" and "a/" with "b" both give "a/b"; an empty dir gives the name alone.
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// "a/b" gives "a", "b" gives "." and "/b" gives "/".
std::string pathDir(std::string_view path) {
  auto p = path.rfind('/');
  if (p == std::string_view::npos) return ".";
  if (p == 0) return "/";
  return std::string(path.substr(0, p));
}

std::string executablePath() {
  std::string buf(256, '\0');
  for (;;) {
    // readlink does not terminate the string and fills the whole buffer when the target may be
    // longer. The buffer therefore doubles from 256 up to 65536 bytes before giving up.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) return {};
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    if (buf.size() >= 1 << 16) return {};
    buf.resize(buf.size() * 2);
  }
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix to the link target once the file has been removed or replaced.
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Status mkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return fail("mkdir: empty path");
  struct stat st {};
  // stat follows links, so a link to a directory counts as an existing directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail("mkdir " + dir + ": not a directory");
  }
  std::string parent = pathDir(dir);
  // Parents are made first, stopping at "." or "/". EEXIST is tolerated below in case the
  // directory appeared in between.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = mkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(errnoError("mkdir", dir, errno));
  return ok();
}

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Whatever getrandom could not supply is filled from a clock-seeded generator.
  if (got < bytes) {
    // Names only: a clash is caught by O_EXCL, so the clock is enough here.
    std::mt19937_64 gen(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (size_t i = got; i < bytes; ++i) raw[i] = static_cast<char>(gen());
  }
  // The result has twice as many characters as bytes.
  return hexEncode(raw);
}

}  // namespace pontis::core
