/*
 * Reconciles the device record and device token on disk with the relay service at startup.
 * ensureProvisionedWith first recovers any interrupted state write, then loads the record and the
 * stored token. It sends the hardware id, any "<hwid>~suffix" record id and the held token. It
 * retries once as a reprovision when the server calls the token invalid. It then commits the
 * changed record and any new token together through commitDeviceState. After a failed call or with
 * an unreadable record it writes nothing and returns what it has. migrateDeviceTokenAt re-saves
 * the held token and marks the record machine-scoped.
 */
#include "device/provisioning.hpp"

#include <sys/stat.h>

#include "api/relay_client.hpp"
#include "device/device_state_write.hpp"
#include "device/hwid.hpp"

namespace pontis::device {
namespace {

using namespace std::chrono_literals;

// "<hardware id>~<non-empty suffix>"
bool isSuffixed(std::string_view id, std::string_view hardwareId) {
  // With hardware id "h", "h~1" is suffixed, but "h~" and "h" are not.
  return !hardwareId.empty() && id.size() > hardwareId.size() + 1 && id.starts_with(hardwareId) &&
         id[hardwareId.size()] == '~';
}

bool setIfGiven(std::string& field, std::string_view value) {
  // An empty value never clears a field; the result says whether the field changed.
  if (value.empty() || field == value) return false;
  field = std::string(value);
  return true;
}

bool fileMissing(const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as missing; any other lstat error means "not missing", which blocks
  // reprovisioning.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

// The server's id wins when it is the hardware id or a suffixed form of it; otherwise a suffixed
// stored id is kept. With hardware id "h", server id "x" and stored id "h~2", the result is "h~2".
std::string recordId(std::string_view stored, std::string_view hardwareId, std::string_view deviceId) {
  if (deviceId == hardwareId) return std::string(deviceId);
  if (isSuffixed(deviceId, hardwareId)) return std::string(deviceId);
  if (isSuffixed(stored, hardwareId)) return std::string(stored);
  return std::string(hardwareId);
}

bool applyProvision(DeviceFile& rec, std::string_view recordId, std::string_view realm, std::string_view mq,
                    std::string_view publicId) {
  bool changed = setIfGiven(rec.machineUuid, recordId);
  // setIfGiven comes before "|| changed", so every field is set even after an earlier change.
  changed = setIfGiven(rec.realm, realm) || changed;
  changed = setIfGiven(rec.mqServer, mq) || changed;
  changed = setIfGiven(rec.publicId, publicId) || changed;
  // The record always ends up machine-scoped.
  if (rec.tokenScope != "machine") {
    rec.tokenScope = "machine";
    changed = true;
  }
  if (rec.label.empty()) {
    rec.label = hostnameLabel();
    changed = true;
  }
  return changed;
}

void migrateDeviceTokenAt(const core::Logger& log, const std::string& devicePath, const std::string& tokenPath) {
  FileTokenStore tokens(tokenPath);
  // Recovery runs first, so the load below sees a consistent record and token.
  recoverDeviceState(devicePath, tokens, log);
  auto loaded = loadDevice(devicePath);
  if (!loaded) return;
  DeviceFile rec = *loaded;
  // An already migrated record is left alone, so repeated calls do nothing.
  if (rec.tokenScope == "machine") return;
  // Writes the same token back: which token goes with the record does not change.
  if (auto token = tokens.load()) {
    if (auto st = tokens.save(*token); !st) {
      log.warn("device-token machine-scope migration failed", {{"err", st.error()}});
      // Returning before the scope is set means a later call tries the migration again.
      return;
    }
    rec.tokenScope = "machine";
    if (auto st = saveDevice(devicePath, rec); !st) {
      log.warn("device-token migration: failed to record scope in device.yaml", {{"err", st.error()}});
    }
    log.info("device token migrated to machine-scope DPAPI");
    return;
  }
  // With no token held, the scope is marked anyway; the save result is ignored.
  rec.tokenScope = "machine";
  (void)saveDevice(devicePath, rec);
}

void migrateDeviceTokenToMachineScope(const core::Logger& log) {
  migrateDeviceTokenAt(log, devicePath(), deviceTokenPath());
}

Provisioned ensureProvisioned(const core::Context& ctx, const core::Logger& log, TokenStore& store,
                              const config::Config& cfg) {
  const std::string tokenFile = deviceTokenPath();
  return ensureProvisionedWith(
      ctx, log, store, devicePath(), [tokenFile] { return fileMissing(tokenFile); }, true, cfg);
}

Provisioned ensureProvisionedWith(const core::Context& ctx, const core::Logger& log, TokenStore& store,
                                  const std::string& devicePath, const std::function<bool()>& tokenFileMissing,
                                  bool allowReprovision, const config::Config& cfg) {
  recoverDeviceState(devicePath, store, log);
  auto loaded = loadDevice(devicePath);
  const bool readable = loaded.has_value();
  // An unreadable record leaves an empty one, used only to build the request and the return value.
  DeviceFile rec = readable ? *loaded : DeviceFile{};
  const std::string stored = rec.machineUuid;

  const std::string held = store.load().value_or("");
  const bool tokenHeld = !held.empty();
  // Reprovision is requested only with a readable record, no held token, and a token file reported
  // missing; a null checker counts as missing.
  bool reprovision = allowReprovision && readable && !tokenHeld && (!tokenFileMissing || tokenFileMissing());

  const std::string hardwareId = hwid::uuid();
  api::ProvisionRequest req{.machineId = hardwareId,
                            .label = hostnameLabel(),
                            .deviceId = isSuffixed(stored, hardwareId) ? stored : std::string(),
                            .deviceToken = held,
                            .reprovision = reprovision};
  const api::RelayClient client(cfg.serverUrl, "", net::HttpClient({.timeout = 20s}));
  auto reply = client.provision(ctx, req);

  // The retry happens at most once, only when the server returned no token and said "invalid" for
  // a token that was held. reprovision stays true for the clearing rule below.
  if (reply && reply->deviceToken.empty() && reply->tokenStatus == "invalid" && allowReprovision && readable &&
      tokenHeld) {
    log.warn("device handshake: server refused the stored device credential; requesting a new device identity");
    req.deviceToken.clear();
    req.reprovision = reprovision = true;
    reply = client.provision(ctx, req);
  }

  if (!reply) {
    log.warn("startup handshake failed; using on-disk identity", {{"err", reply.error()}});
    return {rec, held};
  }
  // With no readable record, nothing is written; the server's public id goes only into the
  // returned record.
  if (!readable) {
    log.warn("device handshake: local device state unreadable; leaving it untouched", {{"err", loaded.error()}});
    if (!reply->publicId.empty()) rec.publicId = reply->publicId;
    return {rec, held};
  }

  const std::string newRecordId = recordId(stored, hardwareId, reply->deviceId);
  // A reply that repeats the held token is not a new token.
  const bool newToken = !reply->deviceToken.empty() && reply->deviceToken != held;
  // A new identity leaves the old registration behind. Clearing it is a change
  // of its own: the file must not keep claiming an owner the service dropped.
  bool cleared = false;
  // The registration is dropped only with a new token and a new identity, and only if there is
  // something to clear.
  if (newToken && (rec.registered || !rec.ownerEmail.empty()) && (reprovision || newRecordId != stored)) {
    rec.registered = false;
    rec.ownerEmail.clear();
    cleared = true;
  }
  // applyProvision is written first, so it always runs even when cleared is already true.
  const bool changed = applyProvision(rec, newRecordId, reply->realm, reply->mq, reply->publicId) || cleared;
  DeviceStateChange change;
  // The record is written only when changed, and the token only when new.
  if (changed) change.record = rec;
  if (newToken) {
    change.token = TokenChange::kSet;
    change.newToken = reply->deviceToken;
  }
  // Save failures are logged, not returned; the caller still gets the reconciled record and token.
  if (auto st = commitDeviceState(devicePath, store, change); !st) {
    if (st.error().step == DeviceWriteStep::kToken) {
      log.warn("handshake: failed to save device token", {{"err", st.error().err}});
    } else {
      log.warn("handshake: failed to save device.yaml", {{"err", st.error().err}});
    }
  }
  // The new token is returned even if saving it failed above.
  const std::string token = newToken ? reply->deviceToken : held;
  if (reply->deviceToken.empty() && !reply->tokenStatus.empty()) {
    log.warn("device handshake: server did not confirm the device credential",
             {{"token_status", reply->tokenStatus}, {"public_id", reply->publicId}});
  } else if (changed) {
    log.info("device handshake: identity reconciled", {{"public_id", rec.publicId}});
  } else {
    log.info("device handshake: identity confirmed", {{"public_id", rec.publicId}});
  }
  return {rec, token};
}

void watchMachineId(const core::Context& ctx, const std::function<void(const std::string&)>& setMachineId) {
  for (;;) {
    // Polls every 3 s until a public id exists, then calls setMachineId once; the loop stops early
    // when the context's sleep returns false.
    if (const std::string id = publicId(); !id.empty()) {
      setMachineId(formatPublicId(id));
      return;
    }
    if (!ctx.sleepFor(3s)) return;
  }
}

}  // namespace pontis::device
