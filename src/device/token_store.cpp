/*
 * Implements the file-backed token store and the path of the user's token file: load reads at most
 * 64 KiB, save writes the token as an owner-only secret file, and clear unlinks it.
 */
#include "device/token_store.hpp"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "core/files.hpp"
#include "state/state_dirs.hpp"
#include "state/state_files.hpp"

namespace pontis::device {

namespace {
constexpr size_t kMaxToken = 64u << 10;
}

std::optional<std::string> FileTokenStore::load() const {
  auto bytes = core::readRegularFile(path_, kMaxToken);
  // An empty file reads as no token, the same as a missing or unreadable one.
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

core::Status FileTokenStore::save(const std::string& token) { return core::writeSecretFile(path_, token); }

core::Status FileTokenStore::clear() {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return core::fail("remove " + path_ + ": " + std::strerror(errno));
  }
  return core::ok();
}

std::string tokenPath() {
  const std::string path = core::pathJoin(state::userStateDir(), "pontis-remote.token");
  // The legacy copy is checked on every call, before the path is handed out.
  state::adoptLegacyFile(path, core::pathJoin(state::deviceDir(), "pontis-remote.token"));
  return path;
}

}  // namespace pontis::device
