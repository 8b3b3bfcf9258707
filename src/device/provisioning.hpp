// Makes sure the computer has an identity the service knows: the provisioning
// handshake that reconciles the device file and the device token with the
// service's answer, and the one-time migration of the token's scope.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "device/device_file.hpp"
#include "device/token_store.hpp"

namespace pontis::device {

// The record id to keep, given the stored one, the hardware id and the id the
// service answered with (which may carry a "~suffix" of the service's).
std::string recordId(std::string_view stored, std::string_view hardwareId, std::string_view deviceId);

// Fills the record from a provisioning answer (empty values never clear a
// field), sets the token scope and an empty label; true when anything changed.
bool applyProvision(DeviceFile& rec, std::string_view recordId, std::string_view realm, std::string_view mq,
                    std::string_view publicId);

void migrateDeviceTokenAt(const core::Logger& log, const std::string& devicePath, const std::string& tokenPath);
void migrateDeviceTokenToMachineScope(const core::Logger& log);

struct Provisioned {
  DeviceFile record;
  std::string token;  // may be empty: the device then stays offline
};

// The handshake on the machine state directory's files.
Provisioned ensureProvisioned(const core::Context& ctx, const core::Logger& log, TokenStore& store,
                              const config::Config& cfg);

// The same on given files. `tokenFileMissing` (may be empty) says whether the
// token file is absent: only then may a missing token ask for a new identity.
Provisioned ensureProvisionedWith(const core::Context& ctx, const core::Logger& log, TokenStore& store,
                                  const std::string& devicePath, const std::function<bool()>& tokenFileMissing,
                                  bool allowReprovision, const config::Config& cfg);

// Where the machine state needs a privileged writer, the host waits for that
// writer's public id: every 3 s until one is there, then hands its formatted
// form to `setMachineId`. Never started on this platform, where the host
// provisions itself.
void watchMachineId(const core::Context& ctx, const std::function<void(const std::string&)>& setMachineId);

}  // namespace pontis::device
