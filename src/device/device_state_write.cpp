/*
 * Commits a change to the device record and its token as one step, using a length-framed pending
 * file. commitDeviceState first finishes any leftover pending change, then writes the new change
 * whole, applies the token and then the record, and finally removes the pending file.
 * finishPending, called there and from recoverDeviceState, replays a pending file that decodes, or
 * deletes one that does not. Replaying rewrites whole files, so applying a partly done change
 * again gives the same end state.
 */
#include "device/device_state_write.hpp"

#include <errno.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "core/files.hpp"
#include "state/state_files.hpp"

namespace pontis::device {
namespace {

// The first line, with its format number; a file that does not start with it is unreadable.
constexpr std::string_view kMagic = "pontis-device-change 1\n";
// A 2 MiB cap on the pending file.
constexpr size_t kMaxPending = 2u << 20;

void appendBlob(std::string& out, std::string_view key, std::string_view bytes) {
  out += key;
  out += ' ';
  out += std::to_string(bytes.size());
  out += '\n';
  out += bytes;
  out += '\n';
}

// "<key> <length>\n<bytes>\n" at the front of `in`.
std::optional<std::string> takeBlob(std::string_view& in, std::string_view key) {
  // For example, "token set 3\nabc\n" gives "abc". The length framing lets the value hold
  // newlines.
  if (!in.starts_with(key) || in.size() <= key.size() || in[key.size()] != ' ') return std::nullopt;
  in.remove_prefix(key.size() + 1);
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  size_t n = 0;
  auto [end, ec] = std::from_chars(in.data(), in.data() + nl, n);
  // The whole line before the newline must be decimal digits.
  if (ec != std::errc() || end != in.data() + nl) return std::nullopt;
  in.remove_prefix(nl + 1);
  // The value must be followed by exactly one newline.
  if (in.size() < n + 1 || in[n] != '\n') return std::nullopt;
  std::string out(in.substr(0, n));
  in.remove_prefix(n + 1);
  return out;
}

core::Status removeFile(const std::string& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::fail("remove " + path + ": " + std::strerror(errno));
  }
  return core::ok();
}

// The token first, then the record. With the pending file in place the order
// only matters if a later start cannot finish the change: the token is the
// credential, and the next handshake rebuilds the record's identity from what
// the service says about the token on disk, whereas a new record beside the old
// token would pair that identity with a credential that is not its own.
DeviceWriteStatus applyChange(const std::string& devicePath, TokenStore& tokens, const DeviceStateChange& change,
                              const DeviceWriteHook& afterStep) {
  if (change.token != TokenChange::kKeep) {
    auto st = change.token == TokenChange::kSet ? tokens.save(change.newToken) : tokens.clear();
    if (!st) return std::unexpected(DeviceWriteError{DeviceWriteStep::kToken, st.error()});
    // Reached only when the token step ran.
    if (afterStep) afterStep(2);
  }
  if (change.record) {
    if (auto st = saveDevice(devicePath, *change.record); !st) {
      return std::unexpected(DeviceWriteError{DeviceWriteStep::kRecord, st.error()});
    }
    if (afterStep) afterStep(3);
  }
  return {};
}

// Each of these answers nullopt: a refused path, an unreadable or oversized file, and bad text.
std::optional<DeviceStateChange> readPending(const std::string& path) {
  if (!state::stateFileTrusted(path)) return std::nullopt;
  auto text = core::readRegularFile(path, kMaxPending);
  if (!text) return std::nullopt;
  return decodeDeviceChange(*text);
}

// An interrupted change, finished; false when one is there and could not be.
bool finishPending(const std::string& devicePath, TokenStore& tokens, const core::Logger& log) {
  const std::string path = pendingDeviceChangePath(devicePath);
  if (!core::pathExists(path)) return true;
  auto change = readPending(path);
  if (!change) {
    log.warn("device state: dropping an unreadable pending change", {{"path", path}});
    (void)removeFile(path);
    return true;
  }
  if (auto st = applyChange(devicePath, tokens, *change, {}); !st) {
    log.warn("device state: could not finish an interrupted change", {{"err", st.error().err}});
    // The pending file stays so that a later start can try again.
    return false;
  }
  (void)removeFile(path);
  log.info("device state: finished an interrupted change");
  return true;
}

}  // namespace

std::string pendingDeviceChangePath(const std::string& devicePath) {
  // Always beside the device file, in its directory.
  return core::pathJoin(core::pathDir(devicePath), "device-change.pending");
}

std::string encodeDeviceChange(const DeviceStateChange& change) {
  // Sections in a fixed order: magic, token, record, "end".
  std::string out(kMagic);
  switch (change.token) {
    case TokenChange::kKeep: out += "token keep\n"; break;
    case TokenChange::kClear: out += "token clear\n"; break;
    case TokenChange::kSet: appendBlob(out, "token set", change.newToken); break;
  }
  if (change.record) {
    appendBlob(out, "record", encodeDeviceFile(*change.record));
  } else {
    out += "record keep\n";
  }
  out += "end\n";
  return out;
}

std::optional<DeviceStateChange> decodeDeviceChange(std::string_view in) {
  if (!in.starts_with(kMagic)) return std::nullopt;
  in.remove_prefix(kMagic.size());
  DeviceStateChange change;
  if (in.starts_with("token keep\n")) {
    // 11 is the length of "token keep\n", and 12 below is that of "token clear\n" and of "record
    // keep\n".
    in.remove_prefix(11);
  } else if (in.starts_with("token clear\n")) {
    change.token = TokenChange::kClear;
    in.remove_prefix(12);
  } else if (auto token = takeBlob(in, "token set")) {
    change.token = TokenChange::kSet;
    change.newToken = std::move(*token);
  } else {
    return std::nullopt;
  }
  if (in.starts_with("record keep\n")) {
    in.remove_prefix(12);
  } else if (auto yaml = takeBlob(in, "record")) {
    auto rec = decodeDeviceFile(*yaml);
    // A record that does not decode makes the whole change unreadable.
    if (!rec) return std::nullopt;
    change.record = std::move(*rec);
  } else {
    return std::nullopt;
  }
  // "end\n" must be the last bytes, so a truncated or padded file is refused.
  if (in != "end\n") return std::nullopt;
  return change;
}

DeviceWriteStatus commitDeviceState(const std::string& devicePath, TokenStore& tokens, const DeviceStateChange& change,
                                    const DeviceWriteHook& afterStep) {
  // A change with nothing to do writes no files at all.
  if (!change.record && change.token == TokenChange::kKeep) return {};
  const std::string pending = pendingDeviceChangePath(devicePath);
  // Uses a default Logger, since the caller passes none here.
  if (!finishPending(devicePath, tokens, core::Logger())) {
    return std::unexpected(
        DeviceWriteError{DeviceWriteStep::kPending, core::Error("an earlier device change could not be finished")});
  }
  // Nothing of the pair is touched until the whole change is on disk.
  if (auto st = core::writeSecretFile(pending, encodeDeviceChange(change)); !st) {
    return std::unexpected(DeviceWriteError{DeviceWriteStep::kPending, st.error()});
  }
  if (afterStep) afterStep(1);
  // The pending file is left in place, so the next start finishes the change.
  if (auto st = applyChange(devicePath, tokens, change, afterStep); !st) return st;
  (void)removeFile(pending);
  return {};
}

void recoverDeviceState(const std::string& devicePath, TokenStore& tokens, const core::Logger& log) {
  (void)finishPending(devicePath, tokens, log);
}

}  // namespace pontis::device
