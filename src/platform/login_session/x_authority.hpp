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

// Where the X servers of this machine are found: each display's listening
// socket, and the processes behind them.
struct XServerLookup {
  std::string socketDir = "/tmp/.X11-unix";
  std::string procRoot = "/proc";
};

struct XServerProcess {
  pid_t pid = 0;
  uid_t owner = 0;          // its real user: who started it, whatever set-user-id made of it
  bool privileged = false;  // root through and through (every user id, and the socket's peer)
  std::string exe;          // the program the kernel runs
  std::string authFile;     // its -auth argument; empty when it has none
};

// The process listening on the display's socket, named by the kernel (the
// socket's peer credentials), when its program is an X server. Anyone can
// start a process that looks like one, or bind a free display's socket, so
// the caller decides by owner.
core::Result<XServerProcess> findXServer(const std::string& display, const XServerLookup& where = {});

struct WorkerXAuthority {
  std::string path;  // XAUTHORITY for the worker; empty: the server asks for none
  std::string copy;  // a copy made for the person, to remove once the worker is gone
};

// `sessionXAuth` is what the session's processes use (may be empty). A
// root server's file is copied only from a directory that only root can
// write. Copies go into `copyDir` (made 0711 when missing; it must be root's
// and writable by nobody else), owned by the person, mode 0600.
core::Result<WorkerXAuthority> workerXAuthority(const GraphicalSession& s, uid_t uid, gid_t gid,
                                                const std::string& sessionXAuth, const std::string& copyDir,
                                                const XServerLookup& where = {});

// Removes a copy made above (nothing for an empty path).
void removeXAuthorityCopy(const std::string& copy);

}  // namespace pontis::platform
