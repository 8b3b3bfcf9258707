/*
 * Finds the latest release from the configured source and caches it per Checker. check serializes
 * callers with a mutex and returns the cached result while it is younger than the configured
 * interval. Otherwise it fetches either a manifest from a URL or the latest GitHub release, then
 * attaches the URL prefixes that downloads may come from. When a signing key is configured, a
 * manifest is checked against an Ed25519 signature fetched from the manifest URL plus ".sig";
 * without a key it is accepted with a warning.
 */
#include "update/checker.hpp"

#include <fmt/format.h>

#include "build_settings.hpp"
#include "core/duration.hpp"
#include "core/text.hpp"
#include "crypto/base64.hpp"
#include "crypto/signature.hpp"
#include "net/url.hpp"
#include "update/github_release.hpp"
#include "update/manifest.hpp"
#include "update/release_http.hpp"

namespace pontis::update {
namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultCheckInterval = 24h;

// Every request made through client_ gets a 10-second timeout, whatever the options held.
net::HttpClientOptions withRequestLimit(net::HttpClientOptions o) {
  o.timeout = 10s;
  return o;
}

std::string trimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

CheckerOptions defaultCheckerOptions(core::Logger log) {
  return {.log = std::move(log),
          .githubApiUrl = config::kGithubApiUrl,
          .githubWebUrl = config::kGithubWebUrl,
          .builtinPrefixes = {config::kReleaseUrlPrefix}};
}

Checker::Checker(UpdateConfig cfg, CheckerOptions opts)
    : cfg_(std::move(cfg)), opts_(std::move(opts)), client_(withRequestLimit(opts_.http)) {}

core::Result<std::optional<ReleaseInfo>> Checker::check(const core::Context& ctx, bool force) {
  std::lock_guard lock(mu_);
  // force skips the cache. A failed fetch never replaces the cached value or its time, so a later
  // unforced call within the interval still returns the old release.
  if (!force && cached_) {
    auto interval = core::parseGoDuration(cfg_.checkInterval);
    // An interval that does not parse falls back to 24 hours; with "6h", a new fetch happens once
    // six hours have passed.
    const auto limit = interval ? *interval : std::chrono::nanoseconds(kDefaultCheckInterval);
    if (std::chrono::steady_clock::now() - checkedAt_ < limit) return cached_;
  }
  core::Result<ReleaseInfo> info;
  if (cfg_.source == "gcs" || cfg_.source == "url") {
    info = fetchManifest(ctx);
  } else if (cfg_.source == "github") {
    info = fetchGitHub(ctx);
  } else if (cfg_.source == "disabled") {
    // "disabled" returns an empty optional and leaves the cache and its time untouched.
    return std::optional<ReleaseInfo>();
  } else {
    return core::fail("unknown update source " + core::goQuote(cfg_.source));
  }
  if (!info) return std::unexpected(info.error());
  info->allowedUrlPrefixes = allowedUrlPrefixes();
  cached_ = *info;
  checkedAt_ = std::chrono::steady_clock::now();
  return cached_;
}

std::vector<std::string> Checker::allowedUrlPrefixes() const {
  std::vector<std::string> out = opts_.builtinPrefixes;
  if (cfg_.source == "github") {
    // With repo "/owner/app/" this adds the web URL plus "/owner/app/releases/download/".
    if (!cfg_.repo.empty()) out.push_back(opts_.githubWebUrl + "/" + trimSlashes(cfg_.repo) + "/releases/download/");
  } else if (auto implied = manifestImpliedPrefix(cfg_.repo); !implied.empty()) {
    out.push_back(implied);
  }
  // Configured prefixes come after the built-in and implied ones.
  out.insert(out.end(), cfg_.allowedUrlPrefixes.begin(), cfg_.allowedUrlPrefixes.end());
  return out;
}

std::string Checker::signingKey() const {
  // The built-in default is empty in this program: only a configured key verifies.
  return std::string(core::trimSpace(cfg_.signingKey));
}

core::Result<ReleaseInfo> Checker::fetchManifest(const core::Context& ctx) const {
  if (auto u = net::parseUrl(cfg_.repo); !u) return core::failWrap("manifest: build request", u.error());
  auto got = getLimited(ctx, client_, cfg_.repo, {{"User-Agent", kUserAgent}}, kManifestReadLimit);
  if (!got) return core::failWrap("manifest: HTTP request", got.error());
  if (got->reply.status != 200) return core::fail(fmt::format("manifest: unexpected status {}", got->reply.status));
  const std::string& bytes = got->reply.body;
  if (auto st = verifyManifestSignature(ctx, bytes); !st) return std::unexpected(st.error());
  // A channel set on the Checker wins over the configured one; with neither set, "stable" is asked
  // for.
  const std::string wanted = !channel.empty() ? channel : !cfg_.channel.empty() ? cfg_.channel : "stable";
  return releaseFromManifest(bytes, wanted, component.empty() ? "app" : component);
}

core::Status Checker::verifyManifestSignature(const core::Context& ctx, std::string_view manifest) const {
  const std::string key = signingKey();
  if (key.empty()) {
    opts_.log.warn("update manifest is not signature-verified (set update.signing_key to enforce)");
    return core::ok();
  }
  auto pub = crypto::base64Decode(key);
  // Ed25519 public keys are 32 bytes, so any other decoded length is refused before any request is
  // made.
  if (!pub || pub->size() != 32) return core::fail("update: invalid signing_key (want base64 Ed25519 public key)");
  const std::string sigUrl = cfg_.repo + ".sig";
  if (auto u = net::parseUrl(sigUrl); !u) return core::failWrap("update: build signature request", u.error());
  auto got = getLimited(ctx, client_, sigUrl, {{"User-Agent", kUserAgent}}, kSignatureReadLimit);
  if (!got) return core::failWrap("update: fetch signature", got.error());
  // Once a key is set, a missing signature is an error; there is no fallback to accepting the
  // manifest unsigned.
  if (got->reply.status != 200) {
    return core::fail(
        fmt::format("update: signature unavailable (status {}) — refusing unsigned manifest", got->reply.status));
  }
  auto sig = crypto::base64Decode(core::trimSpace(got->reply.body));
  if (!sig) return core::failWrap("update: decode signature", sig.error());
  // The signature is checked over the exact manifest bytes that releaseFromManifest then parses.
  if (!crypto::verifyEd25519(*pub, manifest, *sig)) {
    return core::fail("update: manifest signature does not verify — refusing");
  }
  return core::ok();
}

core::Result<ReleaseInfo> Checker::fetchGitHub(const core::Context& ctx) const {
  // cfg_.repo is used here as an owner/name pair and joined into the API path unescaped.
  return fetchGitHubFromUrl(ctx, client_, opts_.githubApiUrl + "/repos/" + cfg_.repo + "/releases/latest");
}

}  // namespace pontis::update
