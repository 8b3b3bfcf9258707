/*
 * Chooses where a worker writes its log and builds the logger. workerLogDirs lists candidate
 * directories from the executable path and the environment. pickWorkerLogDir takes the first one
 * that dirWritable accepts. workerLogger writes to a rotating file there, or to standard error
 * when no candidate passes.
 */
#include "host/worker_process/worker_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.hpp"

namespace pontis::host {

std::vector<std::string> workerLogDirs(const std::string& exePath, const EnvLookup& env) {
  std::vector<std::string> dirs;
  if (!exePath.empty()) dirs.push_back(core::pathDir(exePath));
  if (auto pd = env("ProgramData"); pd && !pd->empty()) {
    dirs.push_back(core::pathJoin(core::pathJoin(*pd, "pontis-remote"), "user"));
  }
  std::string cache;
  // XDG_CACHE_HOME counts only when it is absolute; otherwise HOME/.cache is used, and with
  // neither set no cache candidate is added.
  if (auto x = env("XDG_CACHE_HOME"); x && !x->empty() && x->front() == '/') {
    cache = *x;
  } else if (auto home = env("HOME"); home && !home->empty()) {
    cache = core::pathJoin(*home, ".cache");
  }
  if (!cache.empty()) dirs.push_back(core::pathJoin(cache, "pontis-remote"));
  std::string tmp = env("TMPDIR").value_or("");
  // A TMPDIR that is set but empty is treated as unset, so the list always ends with a candidate
  // under the temp directory.
  if (tmp.empty()) tmp = "/tmp";
  dirs.push_back(core::pathJoin(tmp, "pontis-remote"));
  return dirs;
}

bool dirWritable(const std::string& dir) {
  if (dir.empty()) return false;
  // EEXIST passes here, and the existing directory then faces the same checks as a new one.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // A missing parent is made too, owner-only.
    if (errno != ENOENT || !core::mkdirAll(dir, 0700)) return false;
  }
  struct stat st {};
  // lstat does not follow a link, so a link to a directory fails the S_ISDIR check.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  // A folder someone else planted (or a link to one) in a shared place is not ours to write into.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  // A random name opened with O_EXCL and O_NOFOLLOW can neither reuse nor follow a file already
  // there.
  const std::string probe = core::pathJoin(dir, ".pontis-log-probe-" + core::randomHex(8));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(probe.c_str()) == 0;
}

std::optional<std::string> pickWorkerLogDir(const std::vector<std::string>& candidates) {
  for (const auto& d : candidates) {
    if (dirWritable(d)) return d;
  }
  return std::nullopt;
}

core::Logger workerLogger(const std::string& exePath, const EnvLookup& env) {
  std::shared_ptr<core::LineSink> sink;
  if (auto dir = pickWorkerLogDir(workerLogDirs(exePath, env))) {
    sink = std::make_shared<core::RotatingFileSink>(core::pathJoin(*dir, kWorkerLogName));
  } else {
    sink = std::make_shared<core::StderrSink>();
  }
  return core::Logger(std::make_shared<core::TextHandler>(sink, core::Level::kDebug));
}

}  // namespace pontis::host
