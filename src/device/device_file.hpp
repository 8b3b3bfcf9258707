// The device record ("device.yaml" in the machine state directory) and the
// small texts derived from it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace pontis::device {

struct DeviceFile {
  std::string machineUuid;  // the record id: the hardware id, or it + "~" + a suffix the service gave
  std::string ownerEmail;
  std::string label;
  std::string realm;
  std::string mqServer;
  bool registered = false;
  std::string tokenScope;  // written only when not empty; this program writes "machine"
  std::string publicId;    // written only when not empty
};

// The YAML text, keys in record order.
std::string encodeDeviceFile(const DeviceFile& rec);
// Reads the keys it knows; a missing key leaves the field empty.
core::Result<DeviceFile> decodeDeviceFile(std::string_view yaml);

std::string devicePath();       // "device.yaml" in the machine state directory
std::string deviceTokenPath();  // "pontis-remote.device-token" there

// A missing file is an empty record. A file the state-file trust check
// refuses is an error (and so is unreadable, like a corrupt one): callers never
// write over a record they could not read.
core::Result<DeviceFile> loadDevice(const std::string& path);
// Replaces the file whole, owner-only.
core::Status saveDevice(const std::string& path, const DeviceFile& rec);

// The public id from the device file; empty when it cannot be read.
std::string publicId();
// "123456789" → "123 456 789" for 6 to 9 digits; anything else unchanged.
std::string formatPublicId(std::string_view id);
// The host name, or "This PC".
std::string hostnameLabel();

}  // namespace pontis::device
