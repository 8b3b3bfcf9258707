/*
 * Reads and writes the small files the host shares with the tray, and checks state files before
 * the host reads them. Session state goes out as a JSON object that is replaced atomically in the
 * machine directory. An end request comes in as a short id in the user input directory; it is read
 * with a size cap, trimmed, validated, and removed once handled. Trust warnings go to a logger
 * installed through setTrustLogger.
 */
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

std::mutex gTrustMu;
core::Logger gTrustLog;

// The logger is copied under the lock and used outside it, so writing a warning never holds
// gTrustMu while setTrustLogger or another check waits for it.
void trustWarning(const std::string& path, const std::string& reason) {
  core::Logger log;
  {
    std::lock_guard lock(gTrustMu);
    log = gTrustLog;
  }
  log.warn("state file not trusted; ignoring it", {{"path", path}, {"reason", reason}});
}

}  // namespace

std::string sessionStatePath() { return core::pathJoin(deviceDir(), "session-state.json"); }
std::string endRequestPath() { return core::pathJoin(userInputDir(), "session-end-request"); }

core::Status writeSessionStateAt(const std::string& path, bool active, const std::string& label,
                                 const std::string& sessionId) {
  core::json::ObjectWriter w;
  w.boolean("active", active).str("label", label).str("session_id", sessionId);
  return core::atomicReplace(path, std::move(w).finish(), 0644, ".session-state-");
}

core::Status writeSessionState(bool active, const std::string& label, const std::string& sessionId) {
  return writeSessionStateAt(sessionStatePath(), active, label, sessionId);
}

// Clearing writes an inactive record with an empty label and id; it does not delete the file.
core::Status clearSessionState() { return writeSessionState(false, "", ""); }

bool validEndRequestId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> readEndRequestAt(const std::string& path) {
  // A failed read yields no request; 256 is the size limit passed to the reader.
  auto bytes = core::readRegularFile(path, 256);
  if (!bytes) return std::nullopt;
  std::string id(core::trimSpace(*bytes));
  if (!validEndRequestId(id)) return std::nullopt;
  return id;
}

std::optional<std::string> readEndRequest() { return readEndRequestAt(endRequestPath()); }

core::Status clearEndRequest() {
  const std::string path = endRequestPath();
  // A missing file already counts as cleared; any other unlink error is reported with its errno
  // text.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::fail("remove " + path + ": " + std::strerror(errno));
  }
  return core::ok();
}

void adoptLegacyFile(const std::string& newPath, const std::string& legacyPath) {
  // Never overwrites: an existing new file wins, and an unreadable or empty legacy file is not
  // copied.
  if (newPath == legacyPath || core::pathExists(newPath)) return;
  auto bytes = core::readRegularFile(legacyPath, 65536);
  if (!bytes || bytes->empty()) return;
  (void)core::writeSecretFile(newPath, *bytes);
}

bool stateFileTrusted(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;  // nothing there to distrust
  if (S_ISLNK(st.st_mode)) {
    trustWarning(path, "symbolic link");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    trustWarning(path, "not a regular file");
    return false;
  }
  // Root-owned files pass. A file owned by uid 1000 passes for a process with euid 1000, but fails
  // for one with euid 0.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    trustWarning(path, "owned by another user");
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    trustWarning(path, "writable by group or others");
    return false;
  }
  return true;
}

void setTrustLogger(const core::Logger& log) {
  std::lock_guard lock(gTrustMu);
  gTrustLog = log;
}

}  // namespace pontis::state
