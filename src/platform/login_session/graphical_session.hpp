// The graphical session a root service reaches: which one is active at the
// seat, whose it is, and what kind. Found through logind on a real machine;
// tests hand in their own.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace pontis::platform {

struct GraphicalSession {
  std::string id;          // logind's session id
  std::string seat;        // "seat0", or empty
  uid_t uid = 0;           // the person logged in to it
  std::string type;        // "x11", "wayland", "tty", "mir", "unspecified"
  std::string display;     // the X display (":0"), empty when none
  std::string xauthority;  // the session's own XAUTHORITY when known
  std::string runtimeDir;  // the person's XDG_RUNTIME_DIR when it exists
  bool locked = false;     // the desktop's locker holds the screen
};

// A person's answer. A yes names the session it was given in, and goes with
// the request to its launch (questions asked later, such as ownership, do not
// change it).
struct SessionConsent {
  bool yes = false;
  std::optional<GraphicalSession> session;  // where the person said yes
  std::string refusal;                      // why nobody was asked, when nobody could be
};

inline constexpr const char* kScreenLocked =
    "the screen of the person's session is locked: nobody there can answer the question";

class SessionDiscovery {
 public:
  virtual ~SessionDiscovery() = default;
  // The session in front of the person now; an error saying why there is none.
  virtual core::Result<GraphicalSession> activeSession() = 0;
  // The X authority the session's own processes use, when they name one
  // (looked up only at a launch: it may cost a walk over the processes).
  virtual std::string sessionXAuthority(const GraphicalSession& s) { return s.xauthority; }
  // Whether the session's screen is locked now (asked only before a question).
  virtual bool locked(const GraphicalSession& s) { return s.locked; }
};

// Refusals of a session the worker cannot serve.
inline constexpr const char* kNoGraphicalSession = "no graphical session is active: nobody is logged in at the seat";

// Whether the worker can serve the session: an X11 session with a local display.
core::Status checkServable(const GraphicalSession& s);

// ":N" or ":N.M": a local display; anything else (a host name, a path) is refused.
bool isLocalDisplay(const std::string& display);

// Test-only: a discovery that reads the active session from a JSON file on
// every call ({"id","seat","uid","type","display","xauthority","runtime_dir","locked"};
// a missing file or {} means nobody is logged in). The file must belong to
// this process's user or root and be writable by nobody else, since it names
// whom the worker runs as.
std::unique_ptr<SessionDiscovery> fileSessionDiscovery(const std::string& path);

// logind's view (libsystemd): the active session of seat0, else the only
// graphical session there is.
std::unique_ptr<SessionDiscovery> logindSessionDiscovery();

// The environment variable that points a root service at a session file
// instead of logind. Test setups only.
inline constexpr const char* kFakeSessionEnv = "PONTIS_REMOTE_TEST_SESSION_FILE";

// What this process should use: the file named by kFakeSessionEnv when set,
// logind when the machine runs systemd, else nothing (null: no session
// manager to ask, the worker starts as a plain child).
std::unique_ptr<SessionDiscovery> systemSessionDiscovery();

}  // namespace pontis::platform
