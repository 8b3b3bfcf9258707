// The manifest's lookup rules and decoding, the prefix a manifest URL
// implies, and the repository-release answer.
#include <gtest/gtest.h>

#include "update/github_release.hpp"
#include "update/manifest.hpp"
#include "update/release_http.hpp"

namespace pontis::update {
namespace {

// A channel entry can cover any component. The broken channel's app entry lacks a version, edge's
// remote entry lacks sha256 and size_bytes and adds an extra member, and future_member is unknown.
constexpr const char* kManifest = R"({
  "manifest_version": 1, "released_at": "2026-12-01T00:00:00Z", "release_notes": "fixes",
  "components": {
    "app": {"version": "1.0.0", "url": "https://r.example/b/app", "sha256": "AB", "size_bytes": 10},
    "remote": {"version": "0.3.22", "url": "https://r.example/b/remote", "sha256": "cd", "size_bytes": 20},
    "tray": {"version": "1.0.0", "url": "https://r.example/b/tray-stable", "sha256": "01", "size_bytes": 5}
  },
  "channels": {
    "beta": {"tray": {"version": "1.1.0", "url": "https://r.example/b/tray-beta", "sha256": "02", "size_bytes": 6}},
    "edge": {"remote": {"version": "0.4.0", "url": "https://r.example/b/remote-edge", "extra": true}},
    "broken": {"app": {"url": "https://r.example/b/x"}}
  },
  "future_member": {"anything": [1, 2]}
})";

TEST(Manifest, ChannelEntriesComeFirstThenComponents) {
  // Beta has only a tray entry, so app comes from components, the tray fields come from beta, and
  // changelog comes from release_notes.
  auto beta = releaseFromManifest(kManifest, "beta", "app");
  ASSERT_TRUE(beta) << beta.error().message();
  EXPECT_EQ(beta->version, "1.0.0");
  EXPECT_EQ(beta->url, "https://r.example/b/app");
  EXPECT_EQ(beta->sha256, "AB");
  EXPECT_EQ(beta->sizeBytes, 10);
  EXPECT_EQ(beta->changelog, "fixes");
  EXPECT_EQ(beta->trayUrl, "https://r.example/b/tray-beta");
  EXPECT_EQ(beta->traySha256, "02");
  EXPECT_EQ(beta->traySizeBytes, 6);

  auto edge = releaseFromManifest(kManifest, "edge", "remote");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->version, "0.4.0");
  // A channel entry is taken whole: the missing sha256 and size_bytes become empty and 0 rather
  // than the component's values, and the extra member is ignored.
  EXPECT_EQ(edge->sha256, "");
  EXPECT_EQ(edge->sizeBytes, 0);
  // Edge has no tray entry, so the tray fields fall back to the components' tray.
  EXPECT_EQ(edge->trayUrl, "https://r.example/b/tray-stable");

  // No channel named stable exists, so components answer.
  auto stable = releaseFromManifest(kManifest, "stable", "remote");
  ASSERT_TRUE(stable);
  EXPECT_EQ(stable->url, "https://r.example/b/remote");
}

TEST(Manifest, Errors) {
  struct Case {
    std::string bytes;
    const char* channel;
    const char* component;
    const char* wantPrefix;
  };
  // The broken app entry fails even though components has a full app entry. Wrong member types, a
  // fractional size and a size equal to the largest 64-bit unsigned value are decode errors, while
  // null components and a null channel count as absent.
  const Case cases[] = {
      {kManifest, "stable", "worker", "manifest: missing \"worker\" component"},
      {kManifest, "broken", "app", "manifest: \"app\" component missing version or url"},
      {"", "stable", "app", "manifest: decode response: "},
      {"[1]", "stable", "app", "manifest: decode response: "},
      {R"({"components": {"app": {"version": 1, "url": "u"}}})", "stable", "app", "manifest: decode response: "},
      {R"({"components": {"app": {"version": "1", "url": "u", "size_bytes": 1.5}}})", "stable", "app",
       "manifest: decode response: "},
      {R"({"components": {"app": {"version": "1", "url": "u", "size_bytes": 18446744073709551615}}})", "stable", "app",
       "manifest: decode response: "},
      {R"({"channels": [1]})", "stable", "app", "manifest: decode response: "},
      {R"({"components": null, "channels": {"stable": null}})", "stable", "app", "manifest: missing \"app\" component"},
  };
  for (const auto& c : cases) {
    auto r = releaseFromManifest(c.bytes, c.channel, c.component);
    ASSERT_FALSE(r) << c.bytes;
    // Only the prefix is compared, because decode errors carry further detail after it.
    EXPECT_TRUE(r.error().message().starts_with(c.wantPrefix)) << r.error().message();
  }
}

TEST(Manifest, ImpliedPrefix) {
  // The implied prefix drops the file name and a trailing releases directory, so both update.json
  // paths in the bucket imply the bucket. Surrounding spaces are trimmed and http with a port is
  // kept, while other schemes, an empty host or a non-URL give an empty prefix.
  const std::pair<const char*, const char*> cases[] = {
      {"https://storage.example/bucket/releases/update.json", "https://storage.example/bucket/"},
      {"https://storage.example/bucket/update.json", "https://storage.example/bucket/"},
      {"https://rel.example/update.json", "https://rel.example/"},
      {"  http://rel.example:8443/update.json ", "http://rel.example:8443/"},
      {"ftp://rel.example/a/b", ""},
      {"https:///a/b", ""},
      {"not a url", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(manifestImpliedPrefix(url), want) << url;
}

TEST(GitHubRelease, TagAssetsAndNotes) {
  const std::string notes(600, 'n');
  // The 600-character body checks that the changelog is cut to 500 characters.
  auto r = parseGitHubRelease(R"({"tag_name": "v1.4.0", "body": ")" + notes +
                              R"(", "published_at": "2026-03-04T05:06:07Z", "assets": [
      {"browser_download_url": "https://gh.example/o/r/releases/download/v1.4.0/pontis.deb"},
      {"browser_download_url": "https://gh.example/o/r/releases/download/v1.4.0/pontis.exe"},
      {"browser_download_url": "https://gh.example/o/r/releases/download/v1.4.0/other.exe"}]})");
  ASSERT_TRUE(r) << r.error().message();
  // The leading v of the tag is dropped, pontis.exe is picked over the .deb and other.exe, and a
  // repository release carries no SHA-256.
  EXPECT_EQ(r->version, "1.4.0");
  EXPECT_EQ(r->url, "https://gh.example/o/r/releases/download/v1.4.0/pontis.exe");
  EXPECT_EQ(r->changelog.size(), 500u);
  EXPECT_EQ(r->sha256, "");
  EXPECT_EQ(std::chrono::system_clock::to_time_t(r->publishedAt), 1772600767);

  // A release without an .exe asset still parses, with an empty url; a tag without a v is kept as
  // it is.
  auto noExe = parseGitHubRelease(R"({"tag_name": "2.0", "assets": [{"browser_download_url": "https://x/a.tar"}]})");
  ASSERT_TRUE(noExe);
  EXPECT_EQ(noExe->version, "2.0");
  EXPECT_EQ(noExe->url, "");

  // A numeric tag, an object for assets and an unparseable published_at are decode errors, just
  // like malformed JSON.
  for (const char* bad : {"{", R"({"tag_name": 3})", R"({"assets": {}})", R"({"published_at": "yesterday"})"}) {
    auto e = parseGitHubRelease(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_TRUE(e.error().message().starts_with("github: decode response: ")) << e.error().message();
  }
}

TEST(Rfc3339, OffsetsAndFractions) {
  // An offset of +01:30 sets the local time an hour and a half ahead of UTC, so 05:06:07.5 there
  // equals 03:36:07.5Z, and the fraction is kept.
  auto a = parseRfc3339("2026-03-04T05:06:07.5+01:30");
  auto b = parseRfc3339("2026-03-04T03:36:07.5Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // A date alone, month 13, a time with no zone and an empty fraction are all refused.
  for (const char* bad : {"2026-03-04", "2026-13-04T00:00:00Z", "2026-03-04T00:00:00", "2026-03-04T00:00:00.Z"}) {
    EXPECT_FALSE(parseRfc3339(bad)) << bad;
  }
}

TEST(ResolveReference, RedirectLocations) {
  const std::string base = "https://h.example:8443/releases/hop/2/bin";
  // A full URL is kept, // takes the base's scheme, an absolute path keeps the host and port, a
  // relative name replaces the last segment (bin), and a query alone keeps the whole path.
  const std::pair<const char*, const char*> cases[] = {
      {"http://other/x", "http://other/x"},
      {"//cdn.example/y", "https://cdn.example/y"},
      {"/releases/bin/x", "https://h.example:8443/releases/bin/x"},
      {"next", "https://h.example:8443/releases/hop/2/next"},
      {"?q=1", "https://h.example:8443/releases/hop/2/bin?q=1"},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(resolveReference(base, ref), want) << ref;
}

}  // namespace
}  // namespace pontis::update
