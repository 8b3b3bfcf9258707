// The device record and its device token change together. They live in two
// files, so a change is first written whole to a pending file beside the
// record; a crash anywhere after that is finished at the next start
// (recoverDeviceState), one before it leaves the old pair. Every writer of
// the pair (handshake, registration, unregistration, elevated apply) goes
// through commitDeviceState.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/log.hpp"
#include "device/device_file.hpp"
#include "device/token_store.hpp"

namespace pontis::device {

enum class TokenChange { kKeep, kSet, kClear };

struct DeviceStateChange {
  std::optional<DeviceFile> record;  // none: the record stays as it is
  TokenChange token = TokenChange::kKeep;
  std::string newToken;  // for kSet
};

enum class DeviceWriteStep { kPending, kToken, kRecord };
struct DeviceWriteError {
  DeviceWriteStep step;
  core::Error err;
};
using DeviceWriteStatus = std::expected<void, DeviceWriteError>;

// "device-change.pending" beside the device file.
std::string pendingDeviceChangePath(const std::string& devicePath);

std::string encodeDeviceChange(const DeviceStateChange& change);
std::optional<DeviceStateChange> decodeDeviceChange(std::string_view text);

// Called after each step that reached the disk (1 pending written, 2 token,
// 3 record); tests end the process there to play a crash.
using DeviceWriteHook = std::function<void(int step)>;

// Finishes an earlier interrupted change first, then writes the pending file,
// the token and the record, and removes the pending file. A failure after the
// pending file leaves it for the next start to finish.
DeviceWriteStatus commitDeviceState(const std::string& devicePath, TokenStore& tokens, const DeviceStateChange& change,
                                    const DeviceWriteHook& afterStep = {});

// At start, before the pair is read: finishes a change a crash interrupted.
// A pending file that cannot be read (or that the trust check refuses) was
// never complete and is dropped: the pair it would have replaced is intact.
void recoverDeviceState(const std::string& devicePath, TokenStore& tokens, const core::Logger& log);

}  // namespace pontis::device
