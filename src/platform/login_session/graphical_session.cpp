/*
 * Decides whether a logged-in session can be served and how sessions are found. isLocalDisplay and
 * checkServable accept only an X11 session whose display has the form ":N" or ":N.M".
 * FileSessionDiscovery parses a JSON file again on each activeSession call and refuses a file that
 * root or this process's user does not own, or that group or others can write.
 * systemSessionDiscovery picks that file when kFakeSessionEnv is set, logind when
 * /run/systemd/system is a directory, else null.
 */
#include "platform/login_session/graphical_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json.hpp"

namespace pontis::platform {

bool isLocalDisplay(const std::string& display) {
  if (display.size() < 2 || display[0] != ':') return false;
  bool digits = false, dot = false;
  for (size_t i = 1; i < display.size(); ++i) {
    const char c = display[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && digits && !dot && i + 1 < display.size()) {
      dot = true;
    } else {
      return false;
    }
  }
  // The length cap bounds what is handed on as DISPLAY; ":0" (two characters) is the shortest
  // accepted.
  return digits && display.size() <= 16;
}

core::Status checkServable(const GraphicalSession& s) {
  if (s.type == "wayland") {
    return core::fail(
        "the active session is a Wayland session: remote support needs an X11 session (pick an Xorg session at the "
        "login screen)");
  }
  // Any other type, an empty one included, is refused; an empty type is reported as "unknown".
  if (s.type != "x11") {
    return core::fail(
        fmt::format("the active session is not a graphical session (type {})", s.type.empty() ? "unknown" : s.type));
  }
  if (s.display.empty()) return core::fail("the active X11 session names no X display");
  if (!isLocalDisplay(s.display)) return core::fail("the active X11 session's display is not a local display");
  return core::ok();
}

namespace {

class FileSessionDiscovery : public SessionDiscovery {
 public:
  explicit FileSessionDiscovery(std::string path) : path_(std::move(path)) {}

  core::Result<GraphicalSession> activeSession() override {
    // With O_NOFOLLOW a symlink at the path fails to open and reads as nobody logged in.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return core::fail(kNoGraphicalSession);
    struct stat st {};
    // fstat checks the descriptor that is then read, not the path again.
    const bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
                         (st.st_mode & 022) == 0;
    // Reading stops at end of file, on an error, or once 64 KiB are held; the size is checked
    // before each read.
    std::string text;
    char buf[4096];
    ssize_t n;
    while (trusted && text.size() < 64 * 1024 && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    ::close(fd);
    if (!trusted) return core::fail("session file: not a private regular file of root or this user");
    auto v = core::json::parse(text);
    if (!v || !v->is_object()) return core::fail("session file: not a JSON object");
    if (v->empty()) return core::fail(kNoGraphicalSession);
    GraphicalSession s;
    try {
      s.id = v->value("id", "");
      // A missing seat reads as "seat0" and a missing uid as 0.
      s.seat = v->value("seat", "seat0");
      s.uid = v->value("uid", uid_t(0));
      s.type = v->value("type", "");
      s.display = v->value("display", "");
      s.xauthority = v->value("xauthority", "");
      s.runtimeDir = v->value("runtime_dir", "");
      s.locked = v->value("locked", false);
    } catch (const std::exception& e) {
      return core::fail(fmt::format("session file: {}", e.what()));
    }
    // Only the id is required here; checkServable refuses a missing type or display later.
    if (s.id.empty()) return core::fail("session file: no session id");
    return s;
  }

 private:
  std::string path_;
};

}  // namespace

std::unique_ptr<SessionDiscovery> fileSessionDiscovery(const std::string& path) {
  return std::make_unique<FileSessionDiscovery>(path);
}

std::unique_ptr<SessionDiscovery> systemSessionDiscovery() {
  // A non-empty variable wins even on a machine that runs systemd.
  if (const char* f = std::getenv(kFakeSessionEnv); f != nullptr && *f != '\0') return fileSessionDiscovery(f);
  // The same test as sd_booted(): without systemd there is no logind to ask.
  struct stat st {};
  if (::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) return logindSessionDiscovery();
  return nullptr;
}

}  // namespace pontis::platform
