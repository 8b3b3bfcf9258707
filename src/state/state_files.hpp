// The files shared with the tray program (session state out, end requests in),
// the trust check for state files the host reads, and legacy-file adoption.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/log.hpp"

namespace pontis::state {

std::string sessionStatePath();  // "session-state.json" in deviceDir
std::string endRequestPath();    // "session-end-request" in userInputDir

// Replaces the session-state file atomically (0644, readable by the tray).
core::Status writeSessionState(bool active, const std::string& label, const std::string& sessionId);
core::Status writeSessionStateAt(const std::string& path, bool active, const std::string& label,
                                 const std::string& sessionId);
core::Status clearSessionState();

// The session id the tray asked to end, when the file holds a valid one.
std::optional<std::string> readEndRequest();
std::optional<std::string> readEndRequestAt(const std::string& path);
core::Status clearEndRequest();

// 1 to 128 characters of A–Z, a–z, 0–9, "-" and "_".
bool validEndRequestId(std::string_view id);

// Copies a legacy file to its new place once (0600); the legacy file stays.
void adoptLegacyFile(const std::string& newPath, const std::string& legacyPath);

// Whether a state file may be read: refuses a symbolic link, anything but a
// regular file, a file owned by neither root nor us, and one writable by group
// or others (each with a warning on the trust log). A missing file is trusted:
// the reader then finds nothing.
bool stateFileTrusted(const std::string& path);
void setTrustLogger(const core::Logger& log);

}  // namespace pontis::state
