/*
 * Reads and writes the device record as a flat YAML mapping, and derives small display texts from
 * it. Encoding writes every string field double-quoted and registered as a bare boolean, so each
 * value parses back as written. Decoding picks out known keys with a strict reader for strings and
 * one for booleans. loadDevice applies the state-file trust check and a size cap before decoding.
 * saveDevice writes the whole text through writeSecretFile.
 */
#include "device/device_file.hpp"

#include <yaml-cpp/yaml.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "device/hwid.hpp"
#include "state/state_dirs.hpp"
#include "state/state_files.hpp"

namespace pontis::device {
namespace {

// Files over 1 MiB are refused by readRegularFile.
constexpr size_t kMaxDeviceFile = 1u << 20;

// Double-quoted scalars: every value reads back as the same text, whatever it holds.
void line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += ": ";
  out += core::json::quote(value, false);
  out += '\n';
}

// Only the YAML null spellings count. A scalar tagged "!", as a quoted scalar is, stays text, so
// "null" in quotes is a string.
bool isNull(const YAML::Node& n) {
  if (n.IsNull()) return true;
  if (!n.IsScalar() || n.Tag() == "!") return false;
  const std::string& s = n.Scalar();
  return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

core::Status readString(const YAML::Node& map, const char* key, std::string& out) {
  const YAML::Node n = map[key];
  // A missing or null key leaves the field as it was, which is empty in a fresh record.
  if (!n.IsDefined() || isNull(n)) return core::ok();
  if (!n.IsScalar()) return core::fail(std::string("device file: ") + key + " is not a string");
  out = n.Scalar();
  return core::ok();
}

core::Status readBool(const YAML::Node& map, const char* key, bool& out) {
  const YAML::Node n = map[key];
  if (!n.IsDefined() || isNull(n)) return core::ok();
  // Only bare scalars in these six spellings count; a quoted "true", "yes" or 1 is an error.
  if (n.IsScalar() && n.Tag() != "!") {
    const std::string& s = n.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") {
      out = true;
      return core::ok();
    }
    if (s == "false" || s == "False" || s == "FALSE") {
      out = false;
      return core::ok();
    }
  }
  return core::fail(std::string("device file: ") + key + " is not a boolean");
}

}  // namespace

std::string encodeDeviceFile(const DeviceFile& rec) {
  std::string out;
  line(out, "machine_uuid", rec.machineUuid);
  line(out, "owner_email", rec.ownerEmail);
  line(out, "label", rec.label);
  line(out, "realm", rec.realm);
  line(out, "mq_server", rec.mqServer);
  // Written unquoted because readBool refuses a quoted value.
  out += rec.registered ? "registered: true\n" : "registered: false\n";
  if (!rec.tokenScope.empty()) line(out, "token_scope", rec.tokenScope);
  if (!rec.publicId.empty()) line(out, "public_id", rec.publicId);
  return out;
}

core::Result<DeviceFile> decodeDeviceFile(std::string_view yaml) {
  DeviceFile rec;
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    // An empty or null document is an empty record, not an error.
    if (!root.IsDefined() || root.IsNull()) return rec;
    if (!root.IsMap()) return core::fail("device file: not a mapping");
    // Each key is read into its field through a pointer; the first bad value stops the decode.
    for (const auto& [key, field] : {std::pair{"machine_uuid", &rec.machineUuid},
                                     {"owner_email", &rec.ownerEmail},
                                     {"label", &rec.label},
                                     {"realm", &rec.realm},
                                     {"mq_server", &rec.mqServer},
                                     {"token_scope", &rec.tokenScope},
                                     {"public_id", &rec.publicId}}) {
      if (auto st = readString(root, key, *field); !st) return std::unexpected(st.error());
    }
    if (auto st = readBool(root, "registered", rec.registered); !st) return std::unexpected(st.error());
  } catch (const YAML::Exception& e) {
    return core::fail(std::string("device file: ") + e.what());
  }
  return rec;
}

std::string devicePath() { return core::pathJoin(state::deviceDir(), "device.yaml"); }
std::string deviceTokenPath() { return core::pathJoin(state::deviceDir(), "pontis-remote.device-token"); }

core::Result<DeviceFile> loadDevice(const std::string& path) {
  // The trust check comes before the existence check, so a refused path is an error even when no
  // file is there.
  if (!state::stateFileTrusted(path))
    return core::fail("device file " + path + " refused by the state-file trust check");
  if (!core::pathExists(path)) return DeviceFile{};
  auto bytes = core::readRegularFile(path, kMaxDeviceFile);
  if (!bytes) return core::fail("device file " + path + " is not a readable regular file of at most 1 MiB");
  return decodeDeviceFile(*bytes);
}

core::Status saveDevice(const std::string& path, const DeviceFile& rec) {
  return core::writeSecretFile(path, encodeDeviceFile(rec));
}

std::string publicId() {
  auto rec = loadDevice(devicePath());
  // Any load or decode error becomes an empty id.
  return rec ? rec->publicId : std::string();
}

std::string formatPublicId(std::string_view id) {
  // Only 6 to 9 ASCII digits are grouped.
  if (id.size() < 6 || id.size() > 9) return std::string(id);
  for (char c : id) {
    if (c < '0' || c > '9') return std::string(id);
  }
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    // Spaces go in from the front every three digits, so "1234567" becomes "123 456 7".
    if (i > 0 && i % 3 == 0) out += ' ';
    out += id[i];
  }
  return out;
}

std::string hostnameLabel() {
  const std::string h = hwid::hostName();
  return h.empty() ? "This PC" : h;
}

}  // namespace pontis::device
