// Starting a child with posix_spawn: the pieces the child registry and the
// bounded runner share. Internal to the platform module.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/errno_text.hpp"
#include "core/error.hpp"

namespace pontis::platform::detail {

// Closes on destruction; shared with callbacks that may outlive the caller's scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset();
};

int openPidfd(pid_t pid);
using core::errnoText;

struct Spawned {
  pid_t pid = -1;
  int err = 0;  // errno of a failed spawn
};

// stdin from /dev/null, stdout/stderr to the given descriptors (-1: inherit),
// nothing else inherited; default signal handling; optionally a process group
// of its own. env null: this process's environment.
Spawned spawn(const std::string& path, const std::vector<std::string>& argv, const std::vector<std::string>* env,
              int stdoutFd, int stderrFd, bool ownGroup);

// The program path for argv[0], or the Go-style error text.
core::Result<std::string> lookPath(const std::string& name);

}  // namespace pontis::platform::detail
