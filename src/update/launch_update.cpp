/*
 * Runs the launch-time self-update as a chain of early returns. The environment switch,
 * configuration flag, https manifest URL and signing key are checked before any network call. A
 * Checker is then forced to fetch the signed manifest for the "remote" component. The release is
 * compared with the running version and with the version a previous restart recorded, vetted by
 * releaseAcceptable, skipped for package-owned installs, downloaded beside the executable and
 * applied.
 */
#include "update/launch_update.hpp"

#include <unistd.h>

#include <cstdlib>

#include "build_settings.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "crypto/base64.hpp"
#include "net/url.hpp"
#include "update/checker.hpp"
#include "update/download.hpp"
#include "update/release_policy.hpp"

namespace pontis::update {
namespace {

// Only the exact value "1" disables the update; "true" or "yes" does not.
bool disabledByEnvironment() {
  const char* v = std::getenv("PONTIS_REMOTE_NO_UPDATE");
  return v != nullptr && std::string_view(v) == "1";
}

core::Status validKey(std::string_view key) {
  key = core::trimSpace(key);
  if (key.empty()) return core::fail("no release verification key in this build");
  // The key must decode to exactly 32 bytes, the size of an Ed25519 public key.
  auto pub = crypto::base64Decode(key);
  if (!pub || pub->size() != 32) return core::fail("update: invalid signing_key (want base64 Ed25519 public key)");
  return core::ok();
}

// The version this process was restarted into, taken out of the environment
// so that children do not inherit it.
std::string takeUpdatedTo() {
  const char* v = std::getenv(kUpdatedToEnv);
  // Copied before unsetenv, which may invalidate the pointer getenv returned.
  std::string out = v ? v : "";
  ::unsetenv(kUpdatedToEnv);
  return out;
}

}  // namespace

void checkAndApplyOnLaunch(const core::Context& ctx, const core::Logger& log, const config::Config& cfg) {
  checkAndApplyOnLaunchWith(
      ctx, log,
      {.manifestUrl = cfg.updateUrl, .noUpdate = cfg.noUpdate, .signingKey = config::kReleaseVerificationKey});
}

void checkAndApplyOnLaunchWith(const core::Context& ctx, const core::Logger& log, const LaunchOptions& opts) {
  // Taken before any early return, so the variable is cleared from the environment even when
  // updating is disabled.
  const std::string updatedTo = takeUpdatedTo();
  if (disabledByEnvironment() || opts.noUpdate) return;
  if (auto st = net::requireHttps(opts.manifestUrl); !st) {
    log.warn("self-update disabled: manifest URL refused", {{"err", st.error()}});
    return;
  }
  // Without a key a manifest could not be verified, and an unverified one
  // must never decide what code runs here.
  if (auto st = validKey(opts.signingKey); !st) {
    log.info("self-update disabled: no valid release verification key", {{"err", st.error()}});
    return;
  }

  CheckerOptions checkerOpts = defaultCheckerOptions(log);
  checkerOpts.http = opts.http;
  if (!opts.builtinPrefixes.empty()) checkerOpts.builtinPrefixes = opts.builtinPrefixes;
  // An interval of "0s" together with force=true makes this check always fetch the manifest.
  Checker checker({.source = "gcs", .repo = opts.manifestUrl, .checkInterval = "0s", .signingKey = opts.signingKey},
                  checkerOpts);
  checker.component = "remote";
  auto rel = checker.check(ctx, true);
  if (!rel) {
    log.info("self-update check skipped", {{"err", rel.error()}});
    return;
  }
  const std::string running = opts.buildVersion.empty() ? core::buildVersion() : opts.buildVersion;
  // A build without a real version, either empty or "dev", never updates itself.
  if (running.empty() || running == "dev") return;
  // Continues only for a strictly newer, non-empty version; no release, or an equal or older one,
  // ends the update here.
  if (!*rel || (*rel)->version.empty() || compareVersions((*rel)->version, running) <= 0) return;
  const ReleaseInfo& info = **rel;

  // A release that, once started, still reported an older version would be
  // fetched and applied again at every start.
  if (!updatedTo.empty() && compareVersions(updatedTo, info.version) == 0) {
    log.warn("self-update: the applied release reports an older version; not applying it again",
             {{"version", info.version}, {"running", running}});
    return;
  }
  if (auto st = releaseAcceptable(running, info.version, info.url, info.sha256, info.allowedUrlPrefixes); !st) {
    log.warn("self-update refused", {{"version", info.version}, {"err", st.error()}});
    return;
  }
  const std::string exe = opts.executablePath.empty() ? core::executablePath() : opts.executablePath;
  if (exe.empty()) {
    log.info("self-update: cannot locate executable", {{"err", "cannot find executable path"}});
    return;
  }
  // A non-empty owner means a package owns the executable, so this path only logs.
  const std::string owner = opts.packageOwner ? opts.packageOwner(exe) : dpkgOwner(exe);
  if (!owner.empty()) {
    log.info("self-update: a newer release is available; the package manager updates this install",
             {{"version", info.version}, {"package", owner}});
    return;
  }

  // The manifest's sizeBytes becomes the download cap; zero falls back to kDownloadCap.
  const std::string dest = core::pathJoin(core::pathDir(exe), kDownloadName);
  if (auto st = downloadBinary(ctx, info.url, dest, info.sha256, {.http = opts.http, .maxBytes = info.sizeBytes});
      !st) {
    log.info("self-update download failed", {{"err", st.error()}});
    ::unlink(dest.c_str());
    return;
  }
  log.info("self-update: applying", {{"from", running}, {"to", info.version}});
  ::setenv(kUpdatedToEnv, info.version.c_str(), 1);
  // The version is set before applying so a restarted process inherits it and takeUpdatedTo can
  // read it. It is removed if applying fails so the still-running process and its children do not
  // carry it.
  if (auto st = applySelfUpdate(exe, dest, opts.restart); !st) {
    ::unsetenv(kUpdatedToEnv);
    log.info("self-update apply failed", {{"err", st.error()}});
    ::unlink(dest.c_str());
  }
}

}  // namespace pontis::update
