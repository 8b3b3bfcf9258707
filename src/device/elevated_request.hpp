// The request a host hands to the privileged elevated-apply helper: its JSON
// file, the checks it must pass, and what applying it writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "device/device_file.hpp"
#include "device/token_store.hpp"

namespace pontis::device {

struct ElevatedRequest {
  std::string op;  // "set-device", "clear-device", "set-password" or "clear-password"
  std::string passwordHash;
  std::optional<DeviceFile> device;
  std::string token;
};

inline constexpr size_t kMaxElevatedRequest = 16384;

// {"op":…,"password_hash":…,"device":{"MachineUUID":…},"token":…}, the
// optional members left out when empty.
std::string encodeElevatedRequest(const ElevatedRequest& req);
// Refuses unknown keys (also inside "device"), wrong kinds and trailing text.
core::Result<ElevatedRequest> decodeElevatedRequest(std::string_view json);

// The file at `path` when it is a plain file whose SHA-256 is `expectedSha256Hex`.
core::Result<ElevatedRequest> loadElevatedRequest(const std::string& path, std::string_view expectedSha256Hex);
// Whether the request is well formed and meant for the computer `hwid`.
core::Status validateElevatedRequest(const ElevatedRequest& req, std::string_view hwid);
// A ws, wss, http or https address with a host and no user information.
bool validBrokerUrl(std::string_view text);

// Performs a validated request. `hwid` is what "clear-device" leaves in the device file.
core::Status applyElevatedRequest(const ElevatedRequest& req, const std::string& devicePath,
                                  const std::string& passwordHashPath, TokenStore& deviceTokens, std::string_view hwid);

}  // namespace pontis::device
