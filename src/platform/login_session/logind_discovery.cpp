// The active session through sd-login. Strings from logind are only compared
// and handed on as single values (never parsed by a shell).
#include <dirent.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/files.hpp"
#include "platform/login_session/graphical_session.hpp"

namespace pontis::platform {
namespace {

// One string from sd-login, freed with free().
std::string take(char* s) {
  std::string out = s != nullptr ? s : "";
  std::free(s);
  return out;
}

std::string sessionString(int (*get)(const char*, char**), const std::string& id) {
  char* v = nullptr;
  if (get(id.c_str(), &v) < 0) return "";
  return take(v);
}

bool isGraphicalType(const std::string& t) { return t == "x11" || t == "wayland" || t == "mir"; }

// A person's session: not the login screen's or a lock screen's.
bool isUserClass(const std::string& cls) { return cls.empty() || cls == "user"; }

core::Result<GraphicalSession> describe(const std::string& id) {
  GraphicalSession s;
  s.id = id;
  if (sd_session_get_uid(id.c_str(), &s.uid) < 0) return core::fail(kNoGraphicalSession);
  s.seat = sessionString(sd_session_get_seat, id);
  s.type = sessionString(sd_session_get_type, id);
  s.display = sessionString(sd_session_get_display, id);
  const std::string runtime = fmt::format("/run/user/{}", s.uid);
  struct stat st {};
  if (::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == s.uid) s.runtimeDir = runtime;
  return s;
}

// NAME's value in a NUL-separated environment block.
std::string envValue(const std::string& block, std::string_view name) {
  size_t at = 0;
  while (at < block.size()) {
    const size_t end = std::min(block.find('\0', at), block.size());
    std::string_view kv(block.data() + at, end - at);
    if (kv.size() > name.size() && kv.substr(0, name.size()) == name && kv[name.size()] == '=') {
      return std::string(kv.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return "";
}

// logind's LockedHint of the session, which the desktop's locker keeps true
// while the screen is locked. Not known (no system bus, no logind, no such
// session) reads as unlocked.
bool lockedHint(const std::string& id) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  // A stuck bus must not hold a connect request for long.
  sd_bus_set_method_call_timeout(bus, 2'000'000);
  char* path = nullptr;
  int locked = 0;
  int r = sd_bus_path_encode("/org/freedesktop/login1/session", id.c_str(), &path);
  if (r >= 0) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    r = sd_bus_get_property_trivial(bus, "org.freedesktop.login1", path, "org.freedesktop.login1.Session", "LockedHint",
                                    &err, 'b', &locked);
    sd_bus_error_free(&err);
  }
  std::free(path);
  sd_bus_flush_close_unref(bus);
  return r >= 0 && locked != 0;
}

class LogindSessionDiscovery : public SessionDiscovery {
 public:
  bool locked(const GraphicalSession& s) override { return lockedHint(s.id); }

  core::Result<GraphicalSession> activeSession() override {
    char* active = nullptr;
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", &active, &uid) >= 0) {
      const std::string id = take(active);
      if (!isUserClass(sessionString(sd_session_get_class, id))) return core::fail(kNoGraphicalSession);
      return describe(id);
    }
    // No seat0 (a virtual machine without one, a remote X server): the only
    // graphical session of a person, if there is exactly one.
    char** ids = nullptr;
    const int n = sd_get_sessions(&ids);
    std::vector<std::string> graphical;
    for (int i = 0; i < n; ++i) {
      const std::string id = take(ids[i]);
      const std::string state = sessionString(sd_session_get_state, id);
      if (isGraphicalType(sessionString(sd_session_get_type, id)) &&
          isUserClass(sessionString(sd_session_get_class, id)) && (state == "active" || state == "online")) {
        graphical.push_back(id);
      }
    }
    std::free(ids);
    if (graphical.size() != 1) return core::fail(kNoGraphicalSession);
    return describe(graphical.front());
  }

  // The XAUTHORITY of a process of the session that shows on its display.
  std::string sessionXAuthority(const GraphicalSession& s) override {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return "";
    std::string found;
    while (dirent* e = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      char* sid = nullptr;
      if (sd_pid_get_session(pid_t(pid), &sid) < 0) continue;
      if (take(sid) != s.id) continue;
      const std::string dir = fmt::format("/proc/{}", pid);
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0 || st.st_uid != s.uid) continue;
      auto env = core::readFile(dir + "/environ");
      if (!env || envValue(*env, "DISPLAY") != s.display) continue;
      const std::string xa = envValue(*env, "XAUTHORITY");
      if (!xa.empty() && xa[0] == '/') {
        found = xa;
        break;
      }
    }
    ::closedir(proc);
    return found;
  }
};

}  // namespace

std::unique_ptr<SessionDiscovery> logindSessionDiscovery() { return std::make_unique<LogindSessionDiscovery>(); }

}  // namespace pontis::platform
