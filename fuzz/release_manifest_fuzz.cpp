// The release manifest and the repository-release answer: any bytes decode or
// fail cleanly, and a release that decodes names a version and a URL.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/github_release.hpp"
#include "update/manifest.hpp"
#include "update/release_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view channel : {"stable", "beta"}) {
    auto rel = pontis::update::releaseFromManifest(text, channel, "remote");
    if (rel && (rel->version.empty() || rel->url.empty())) __builtin_trap();
    if (rel) {
      (void)pontis::update::compareVersions(rel->version, "0.1.0");
      (void)pontis::update::urlAllowed(rel->url, {pontis::update::manifestImpliedPrefix(rel->url)});
    }
  }
  (void)pontis::update::parseGitHubRelease(text);
  (void)pontis::update::manifestImpliedPrefix(text);
  return 0;
}
