// File helpers: whole-file writes with given permissions, atomic replacement,
// and a careful reader for files others may have planted.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace pontis::core {

// Creates or truncates `path` (never through a symbolic link) and writes `data`.
// A new file gets `mode`; an existing file is chmod-ed to it.
Status writeFile(const std::string& path, std::string_view data, mode_t mode);

// Writes a temporary file named `<tmpPrefix><random>.tmp` in the same
// directory, sets `mode`, syncs it, renames it over `path` and syncs the
// directory: readers, and a machine that crashed mid-write, see the old or the
// new content, never a part. The temporary file is removed on failure.
Status atomicReplace(const std::string& path, std::string_view data, mode_t mode, std::string_view tmpPrefix = ".tmp-");

// A credential (token, device record, password hash): replaced atomically as
// above with mode 0600, whatever the mode of the file it replaces.
Status writeSecretFile(const std::string& path, std::string_view data);

// The bytes of `path` when it is a plain regular file (not a symbolic link,
// directory, pipe, socket or device) of at most `maxBytes`; nullopt otherwise.
std::optional<std::string> readRegularFile(const std::string& path, size_t maxBytes);

// Whole file without checks beyond the error.
Result<std::string> readFile(const std::string& path);

std::string pathJoin(std::string_view dir, std::string_view name);
std::string pathDir(std::string_view path);
bool pathExists(const std::string& path);  // anything at the path, links not followed
Status mkdirAll(const std::string& dir, mode_t mode);

// The running executable's absolute path, or empty when the system does not
// tell. A binary replaced since it started (an upgrade) keeps its old path.
std::string executablePath();

// Random lower-case hex of `bytes` random bytes, for names (temporary files,
// ids); values that guard something use secureRandomBytes.
std::string randomHex(size_t bytes);

}  // namespace pontis::core
