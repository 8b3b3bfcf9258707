// A watcher beside each browser that this process starts: when this process
// ends without closing the browser (killed, crashed), the watcher kills the
// browser's process group and removes its profile, so that neither outlives
// the session.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.hpp"

namespace pontis::browser {

class ProcGuard {
 public:
  ProcGuard() = default;
  ProcGuard(ProcGuard&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ProcGuard& operator=(ProcGuard&& o) noexcept;
  ProcGuard(const ProcGuard&) = delete;
  ProcGuard& operator=(const ProcGuard&) = delete;
  // Releases: a guard dropped by its owner never acts.
  ~ProcGuard() { release(); }

  // Watches `group` (the browser's process group) and `profileDir` for as
  // long as this process lives or until release().
  static core::Result<ProcGuard> start(pid_t group, const std::string& profileDir);

  // The browser was closed here: the watcher leaves without touching anything.
  void release();
  bool armed() const { return fd_ >= 0; }

 private:
  explicit ProcGuard(int fd) : fd_(fd) {}
  int fd_ = -1;  // our end of the watcher's socket; its end of file tells the watcher this process is gone
};

}  // namespace pontis::browser
