// The X authority a worker in a person's session gets: the session's own file
// when it names one, else the file the X server was started with — by path
// when the server is the person's own, else as a private copy for them
// (display-manager files are root's alone).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/login_session/graphical_session.hpp"

namespace pontis::platform {

struct XServerProcess {
  pid_t pid = 0;
  uid_t owner = 0;
  std::string authFile;  // its -auth argument; empty when it has none
};

// The X server processes whose command line serves `display` (":N" among
// their arguments). Anyone can start a process that looks like one, so the
// caller picks by owner.
std::vector<XServerProcess> findXServers(const std::string& display, const std::string& procRoot = "/proc");

struct WorkerXAuthority {
  std::string path;  // XAUTHORITY for the worker; empty: the server asks for none
  std::string copy;  // a copy made for the person, to remove once the worker is gone
};

// `sessionXAuth` is what the session's processes use (may be empty). Copies
// go into `copyDir` (made 0711 when missing; it must be root's and writable
// by nobody else), owned by the person, mode 0600.
core::Result<WorkerXAuthority> workerXAuthority(const GraphicalSession& s, uid_t uid, gid_t gid,
                                                const std::string& sessionXAuth, const std::string& copyDir,
                                                const std::string& procRoot = "/proc");

// Removes a copy made above (nothing for an empty path).
void removeXAuthorityCopy(const std::string& copy);

}  // namespace pontis::platform
