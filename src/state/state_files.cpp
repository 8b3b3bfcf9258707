#include "state/state_files.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "state/state_dirs.hpp"

namespace pontis::state {

namespace {

std::mutex g_trust_mu;
core::Logger g_trust_log;

void trust_warning(const std::string& path, const std::string& reason) {
  core::Logger log;
  {
    std::lock_guard lock(g_trust_mu);
    log = g_trust_log;
  }
  log.warn("state file not trusted; ignoring it", {{"path", path}, {"reason", reason}});
}

}  // namespace

std::string sessionStatePath() { return core::path_join(deviceDir(), "session-state.json"); }
std::string endRequestPath() { return core::path_join(userInputDir(), "session-end-request"); }

core::Status writeSessionStateAt(const std::string& path, bool active, const std::string& label,
                                 const std::string& session_id) {
  core::json::ObjectWriter w;
  w.boolean("active", active).str("label", label).str("session_id", session_id);
  return core::atomic_replace(path, std::move(w).finish(), 0644, ".session-state-");
}

core::Status writeSessionState(bool active, const std::string& label, const std::string& session_id) {
  return writeSessionStateAt(sessionStatePath(), active, label, session_id);
}

core::Status clearSessionState() { return writeSessionState(false, "", ""); }

bool validEndRequestID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> readEndRequestAt(const std::string& path) {
  auto bytes = core::readRegularFile(path, 256);
  if (!bytes) return std::nullopt;
  std::string id(core::trim_space(*bytes));
  if (!validEndRequestID(id)) return std::nullopt;
  return id;
}

std::optional<std::string> readEndRequest() { return readEndRequestAt(endRequestPath()); }

core::Status clearEndRequest() {
  const std::string path = endRequestPath();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::fail("remove " + path + ": " + std::strerror(errno));
  }
  return core::ok();
}

void adoptLegacyFile(const std::string& new_path, const std::string& legacy_path) {
  if (new_path == legacy_path || core::path_exists(new_path)) return;
  auto bytes = core::readRegularFile(legacy_path, 65536);
  if (!bytes || bytes->empty()) return;
  (void)core::write_file(new_path, *bytes, 0600);
}

bool stateFileTrusted(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;  // nothing there to distrust
  if (S_ISLNK(st.st_mode)) {
    trust_warning(path, "symbolic link");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    trust_warning(path, "not a regular file");
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    trust_warning(path, "owned by another user");
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    trust_warning(path, "writable by group or others");
    return false;
  }
  return true;
}

void setTrustLogger(const core::Logger& log) {
  std::lock_guard lock(g_trust_mu);
  g_trust_log = log;
}

}  // namespace pontis::state
