/*
 * Builds, parses, checks and performs the requests handled by the elevated helper. The requester
 * calls encodeElevatedRequest. The helper calls loadElevatedRequest, then validateElevatedRequest,
 * then applyElevatedRequest. Loading checks the file's digest before parsing it. Decoding refuses
 * any key it does not know and any value of the wrong type, and treats null as absent. Validation
 * applies per-operation field rules and length and character limits, and requires the device to
 * belong to this machine. Applying passes device changes to commitDeviceState and writes or
 * removes the password hash file directly. Apply re-checks only that a device is present, so
 * validation must come first.
 */
#include "device/elevated_request.hpp"

#include <errno.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "crypto/compare.hpp"
#include "crypto/sha256.hpp"
#include "device/device_state_write.hpp"
#include "device/unattended_password.hpp"
#include "net/url.hpp"

namespace pontis::device {
namespace {

using core::json::Value;

// Every decode failure gives this same message, whichever key caused it.
constexpr std::string_view kNotValid = "request file is not valid";

// These key names must match those readDevice accepts, or an encoded request would fail to decode.
std::string deviceJson(const DeviceFile& d) {
  core::json::ObjectWriter w;
  w.str("MachineUUID", d.machineUuid)
      .str("OwnerEmail", d.ownerEmail)
      .str("Label", d.label)
      .str("Realm", d.realm)
      .str("MQServer", d.mqServer)
      .boolean("Registered", d.registered)
      .str("TokenScope", d.tokenScope)
      .str("PublicID", d.publicId);
  return std::move(w).finish();
}

// Null leaves the field as it is, as for a missing key.
bool readString(const Value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool readDevice(const Value& v, DeviceFile& d) {
  if (!v.is_object()) return false;
  // Fields are filled in as keys are met; the first unknown key or wrong type rejects the whole
  // device.
  for (const auto& [key, member] : v.items()) {
    bool ok;
    if (key == "MachineUUID") {
      ok = readString(member, d.machineUuid);
    } else if (key == "OwnerEmail") {
      ok = readString(member, d.ownerEmail);
    } else if (key == "Label") {
      ok = readString(member, d.label);
    } else if (key == "Realm") {
      ok = readString(member, d.realm);
    } else if (key == "MQServer") {
      ok = readString(member, d.mqServer);
    } else if (key == "Registered") {
      // Null or a boolean is accepted, but only a boolean changes the field.
      ok = member.is_null() || member.is_boolean();
      if (member.is_boolean()) d.registered = member.get<bool>();
    } else if (key == "TokenScope") {
      ok = readString(member, d.tokenScope);
    } else if (key == "PublicID") {
      ok = readString(member, d.publicId);
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

// Non-empty, and no space, control character or DEL (bytes above ASCII pass).
bool tokenText(std::string_view s, size_t maxBytes) {
  // A limit of 0 rejects everything. "ab cd" fails because a space is byte 32.
  if (s.empty() || s.size() > maxBytes) return false;
  for (unsigned char c : s) {
    if (c < 33 || c == 127) return false;
  }
  return true;
}

bool singleLine(std::string_view s, size_t maxBytes) {
  // The explicit length 3 keeps NUL in the set; without it the view would end at the NUL. Empty
  // text passes.
  return s.size() <= maxBytes && s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// With hwid "h", "h" and "h~x" match, but "h~" does not, because the size test requires a
// non-empty suffix. An empty hwid matches nothing.
bool forThisMachine(std::string_view recordId, std::string_view hwid) {
  if (hwid.empty()) return false;
  const bool ours = recordId == hwid ||
                    (recordId.size() > hwid.size() + 1 && recordId.starts_with(hwid) && recordId[hwid.size()] == '~');
  return ours && tokenText(recordId, 200);
}

// Up to 12 ASCII digits; empty passes.
bool publicIdText(std::string_view s) {
  if (s.size() > 12) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The host part as a URL parser would accept it: no spaces, quotes of the
// wrong kind or other characters that must be escaped, and percent escapes
// only of bytes above ASCII (or "%25").
bool validHostText(std::string_view host) {
  static constexpr std::string_view kAllowed = "-_.~!$&'()*+,;=:[]<>\"";
  for (size_t i = 0; i < host.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(host[i]);
    // Bytes at or above 0x80 pass unescaped.
    if (c >= 0x80 || std::isalnum(c) || kAllowed.find(static_cast<char>(c)) != std::string_view::npos) continue;
    // A '%' needs two hex digits after it: "%4" at the end fails.
    if (c != '%' || i + 2 >= host.size() || hexValue(host[i + 1]) < 0 || hexValue(host[i + 2]) < 0) return false;
    // A first digit below 8 means an escaped ASCII byte. "%41" fails, "%C3" passes and "%25" is
    // the one ASCII escape allowed.
    if (hexValue(host[i + 1]) < 8 && host.substr(i, 3) != "%25") return false;
    // Skips the two digits just checked.
    i += 2;
  }
  return true;
}

}  // namespace

std::string encodeElevatedRequest(const ElevatedRequest& req) {
  core::json::ObjectWriter w;
  w.str("op", req.op).strOpt("password_hash", req.passwordHash);
  if (req.device) w.raw("device", deviceJson(*req.device));
  w.strOpt("token", req.token);
  return std::move(w).finish();
}

core::Result<ElevatedRequest> decodeElevatedRequest(std::string_view json) {
  auto parsed = core::json::parse(json);
  // Input that does not parse, or is not an object at the top level, is refused with the same
  // message as a bad key.
  if (!parsed || !parsed->is_object()) return core::fail(std::string(kNotValid));
  ElevatedRequest req;
  for (const auto& [key, member] : parsed->items()) {
    bool ok;
    if (key == "op") {
      ok = readString(member, req.op);
    } else if (key == "password_hash") {
      ok = readString(member, req.passwordHash);
    } else if (key == "token") {
      ok = readString(member, req.token);
    } else if (key == "device") {
      // emplace creates the device before reading it, so "device":{} gives a present device with
      // default fields. Null leaves it absent.
      ok = member.is_null() || readDevice(member, req.device.emplace());
    } else {
      ok = false;
    }
    if (!ok) return core::fail(std::string(kNotValid));
  }
  return req;
}

core::Result<ElevatedRequest> loadElevatedRequest(const std::string& path, std::string_view expectedSha256Hex) {
  // Not through a link, never blocking on a pipe, judged on the descriptor it reads.
  auto bytes = core::readRegularFile(path, kMaxElevatedRequest);
  if (!bytes) return core::fail("request file missing or not a plain file");
  // A digest text that does not hex-decode is treated as a mismatch.
  const auto expected = core::hexDecode(expectedSha256Hex);
  // The digest covers the exact bytes read, and it is checked before any parsing.
  if (!expected || !crypto::constantTimeEqual(*expected, crypto::digestBytes(crypto::sha256(*bytes)))) {
    return core::fail("request file does not match the approved request");
  }
  return decodeElevatedRequest(*bytes);
}

bool validBrokerUrl(std::string_view text) {
  // Empty text or text longer than 512 bytes is refused before parsing.
  if (text.empty() || text.size() > 512) return false;
  auto url = net::parseUrl(text);
  if (!url || url->host.empty() || !validHostText(url->host)) return false;
  // The parser keeps an empty user part as nothing; "ws://@host" still names one.
  const size_t authority = text.find("//");
  const std::string_view afterSlashes = text.substr(authority + 2);
  const std::string_view auth = afterSlashes.substr(0, afterSlashes.find_first_of("/?#"));
  if (!url->userinfo.empty() || auth.find('@') != std::string_view::npos) return false;
  return url->scheme == "ws" || url->scheme == "wss" || url->scheme == "http" || url->scheme == "https";
}

core::Status validateElevatedRequest(const ElevatedRequest& req, std::string_view hwid) {
  const bool hasHash = !req.passwordHash.empty();
  const bool hasToken = !req.token.empty();
  const bool hasDevice = req.device.has_value();
  // Clear operations must carry no other field at all.
  if (req.op == "clear-device" || req.op == "clear-password") {
    if (hasHash || hasDevice || hasToken) return core::fail("unexpected fields");
    return core::ok();
  }
  if (req.op == "set-password") {
    if (hasDevice || hasToken) return core::fail("unexpected fields");
    if (!validPasswordHash(req.passwordHash)) return core::fail("malformed password hash");
    return core::ok();
  }
  if (req.op != "set-device") return core::fail("unknown operation");

  // set-device needs a device and a token, and must not carry a hash.
  if (hasHash) return core::fail("unexpected fields");
  if (!hasDevice) return core::fail("device missing");
  const DeviceFile& d = *req.device;
  // The machine check comes first, so a request for another computer is refused even if it is well
  // formed.
  if (!forThisMachine(d.machineUuid, hwid)) return core::fail("request is for a different machine");
  if (!tokenText(d.realm, 200)) return core::fail("malformed realm");
  if (!validBrokerUrl(d.mqServer)) return core::fail("malformed broker address");
  if (!publicIdText(d.publicId)) return core::fail("malformed machine id");
  if (!singleLine(d.ownerEmail, 320)) return core::fail("malformed owner");
  if (!singleLine(d.label, 256)) return core::fail("malformed label");
  // Only an empty scope or "machine" passes.
  if (!d.tokenScope.empty() && d.tokenScope != "machine") return core::fail("malformed token scope");
  // The device token is required: non-empty, at most 4096 bytes, with no spaces or control
  // characters.
  if (!tokenText(req.token, 4096)) return core::fail("malformed device token");
  return core::ok();
}

core::Status applyElevatedRequest(const ElevatedRequest& req, const std::string& devicePath,
                                  const std::string& passwordHashPath, TokenStore& deviceTokens,
                                  std::string_view hwid) {
  if (req.op == "set-device" || req.op == "clear-device") {
    // Starts as a token clear for clear-device; set-device replaces the whole change with its
    // record and the new token.
    DeviceStateChange change{.token = TokenChange::kClear};
    if (req.op == "set-device") {
      if (!req.device) return core::fail("device missing");
      change = {req.device, TokenChange::kSet, req.token};
    } else {
      // The cleared record keeps only the machine id; every other field takes its default.
      change.record = DeviceFile{.machineUuid = std::string(hwid)};
    }
    if (auto st = commitDeviceState(devicePath, deviceTokens, change); !st) return std::unexpected(st.error().err);
    return core::ok();
  }
  if (req.op == "set-password") return core::writeSecretFile(passwordHashPath, req.passwordHash);
  if (req.op == "clear-password") {
    // A missing file counts as already cleared, so clearing twice succeeds.
    if (::unlink(passwordHashPath.c_str()) != 0 && errno != ENOENT) {
      return core::fail("remove " + passwordHashPath + ": " + std::strerror(errno));
    }
    return core::ok();
  }
  return core::fail("unknown operation");
}

}  // namespace pontis::device
