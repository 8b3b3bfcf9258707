// The checker and the download against the stand-in's release routes over
// HTTPS: signatures, limits, redirects, and the file the download leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/prerequisite.hpp"
#include "update/checker.hpp"
#include "update/download.hpp"
#include "update/release_fixture.hpp"

namespace pontis::update {
namespace {

using testing::CapturedLog;
using testing::Json;

// server, dir and entry() come from ReleaseTest.
class ReleaseServerTest : public testing::ReleaseTest {
 protected:
  // Builds a checker that trusts the server's CA and reads the manifest at server.manifestUrl().
  // The GitHub API also points at the server, and the fixed web URL makes the allowed prefixes
  // predictable. Warnings land in `log`.
  std::unique_ptr<Checker> checker(std::string key, std::string source = "url") const {
    CheckerOptions o = defaultCheckerOptions(log.log);
    o.http.extraCaFile = server.caFile();
    o.githubApiUrl = server.url();
    o.githubWebUrl = "https://gh.example";
    auto c = std::make_unique<Checker>(UpdateConfig{.source = std::move(source),
                                                    .repo = server.manifestUrl(),
                                                    .checkInterval = "24h",
                                                    .signingKey = std::move(key)},
                                       o);
    c->component = "remote";
    return c;
  }

  // Reduces a forced check to "accepted" or the error message, so each case compares one string. A
  // disabled source also gives "accepted".
  static std::string checkError(Checker& c) {
    auto r = c.check(core::Context(), true);
    return r ? "accepted" : r.error().message();
  }

  CapturedLog log;
};

TEST_F(ReleaseServerTest, SignedManifestGivesTheRelease) {
  const Json pub = server.publish({{"entries", {entry("0.2.0")}}, {"release_notes", "notes"}});
  auto c = checker(server.publicKey());
  auto r = c->check(core::Context(), true);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const ReleaseInfo& info = **r;
  EXPECT_EQ(info.version, "0.2.0");
  EXPECT_EQ(info.url, pub["entries"][0]["url"].get<std::string>());
  EXPECT_EQ(info.sha256, pub["entries"][0]["sha256"].get<std::string>());
  // 13 is the length of "the new agent", the body the download test reads back.
  EXPECT_EQ(info.sizeBytes, 13);
  EXPECT_EQ(info.changelog, "notes");
  // A fixed releases host comes first, then the server's own /releases/ path.
  const std::vector<std::string> prefixes = {"https://releases.pontis-remote.example/", server.url() + "/releases/"};
  EXPECT_EQ(info.allowedUrlPrefixes, prefixes);
  // A verified manifest logs nothing.
  EXPECT_EQ(log.all(), "");

  // Cached for the interval unless forced.
  server.publish({{"entries", {entry("0.3.0")}}});
  // An unforced check within the 24h interval returns the cached 0.2.0 although 0.3.0 is
  // published; a forced check fetches again.
  auto cached = c->check(core::Context(), false);
  ASSERT_TRUE(cached && cached->has_value());
  EXPECT_EQ((*cached)->version, "0.2.0");
  auto forced = c->check(core::Context(), true);
  ASSERT_TRUE(forced && forced->has_value());
  EXPECT_EQ((*forced)->version, "0.3.0");
}

TEST_F(ReleaseServerTest, ManifestsThatDoNotVerifyAreRefused) {
  const std::string key = server.publicKey();
  struct Case {
    Json publish;
    std::string want;
  };
  // A missing signature is reported with its 404 status. Every other way of breaking the manifest
  // gets the same does-not-verify message.
  const Case cases[] = {
      {{{"signature", "missing"}}, "update: signature unavailable (status 404) — refusing unsigned manifest"},
      {{{"signature", "bad"}}, "update: manifest signature does not verify — refusing"},
      {{{"tamper", true}}, "update: manifest signature does not verify — refusing"},
      // Signed over all its bytes, but read only up to 4 MiB.
      {{{"pad_to", 5 << 20}}, "update: manifest signature does not verify — refusing"},
  };
  for (const auto& c : cases) {
    Json body = c.publish;
    body["entries"] = {entry("0.2.0")};
    server.publish(body);
    // A fresh checker for each case keeps the previous case's cached result out of the way.
    EXPECT_EQ(checkError(*checker(key)), c.want) << body.dump().substr(0, 200);
  }
  server.publish({{"entries", {entry("0.2.0")}}});
  // A short base64 value and a value that is not base64 at all get the same message.
  EXPECT_EQ(checkError(*checker("AAAA")), "update: invalid signing_key (want base64 Ed25519 public key)");
  EXPECT_EQ(checkError(*checker("not base64!")), "update: invalid signing_key (want base64 Ed25519 public key)");
  // A manifest just under the limit still verifies.
  server.publish({{"entries", {entry("0.2.0")}}, {"pad_to", (4 << 20) - 1}});
  EXPECT_EQ(checkError(*checker(key)), "accepted");
}

TEST_F(ReleaseServerTest, WithoutAKeyTheCheckerWarnsAndAccepts) {
  server.publish({{"entries", {entry("0.2.0")}}, {"signature", "missing"}});
  // A key of only spaces counts as no key: the unsigned manifest is accepted, with exactly one
  // warning.
  EXPECT_EQ(checkError(*checker("  ")), "accepted");
  EXPECT_EQ(log.all(),
            "level=WARN msg=\"update manifest is not signature-verified (set update.signing_key to enforce)\"\n");
}

TEST_F(ReleaseServerTest, SourcesAndStatuses) {
  // An unknown source is an error, while "disabled" succeeds with no release.
  EXPECT_EQ(checkError(*checker("", "ftp")), "unknown update source \"ftp\"");
  auto disabled = checker("", "disabled")->check(core::Context(), true);
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->has_value());

  CheckerOptions o = defaultCheckerOptions();
  o.http.extraCaFile = server.caFile();
  Checker missing({.source = "url", .repo = server.url() + "/releases/nothing.json"}, o);
  // These checkers use default options with only the CA added; a missing manifest reports its
  // status.
  EXPECT_EQ(checkError(missing), "manifest: unexpected status 404");
  Checker bad({.source = "url", .repo = "::"}, o);
  // The repo "::" fails while the request is built.
  EXPECT_TRUE(checkError(bad).starts_with("manifest: build request: ")) << checkError(bad);

  server.publishGitHub("acme/agent", {{"tag_name", "v1.4.0"},
                                      {"body", "notes"},
                                      {"assets", {{{"browser_download_url", "https://gh.example/a.exe"}}}}});
  CheckerOptions g = o;
  g.githubApiUrl = server.url();
  g.githubWebUrl = "https://gh.example";
  // The leading "v" of the tag is dropped from the version, and the asset's download URL becomes
  // the release URL, with no hash.
  Checker gh({.source = "github", .repo = "acme/agent"}, g);
  auto r = gh.check(core::Context(), true);
  ASSERT_TRUE(r && r->has_value()) << (r ? "" : r.error().message());
  EXPECT_EQ((*r)->version, "1.4.0");
  EXPECT_EQ((*r)->url, "https://gh.example/a.exe");
  EXPECT_EQ((*r)->sha256, "");
  // The last allowed prefix is the repo's release-download path under githubWebUrl.
  EXPECT_EQ((*r)->allowedUrlPrefixes.back(), "https://gh.example/acme/agent/releases/download/");
  Checker ghMissing({.source = "github", .repo = "acme/none"}, g);
  EXPECT_EQ(checkError(ghMissing), "github: unexpected status 404");
}

// Permission and set-id bits of the path itself, as lstat sees it.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(ReleaseServerTest, DownloadVerifiesAndLeavesNothingOnFailure) {
  const std::string dest = dir.file("pontis-remote-new.exe");
  const DownloadOptions opts{.http = {.extraCaFile = server.caFile()}};

  // A planted link is removed, not followed; the file is new and ours alone.
  ASSERT_TRUE(core::writeFile(dir.file("victim"), "keep", 0644));
  // dest starts as a link to victim. The "keep" checked below shows the download replaced the link
  // instead of writing through it.
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), dest.c_str()), 0);
  // Four redirects are followed; the expected hash may come in any case, with white space.
  const Json good = server.publish({{"entries", {entry("0.2.0")}}, {"redirects", 4}});
  const std::string realSha = good["entries"][0]["sha256"];
  const std::string url4 = good["entries"][0]["url"];
  std::string upper = realSha;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // This is a well-formed hash that does not match the body.
  const std::string sha(64, '0');
  // The expected hash is uppercased and padded with a space and a newline, and still matches.
  auto st = downloadBinary(core::Context(), url4, dest, " " + upper + "\n", opts);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*core::readFile(dest), "the new agent");
  // 0700 leaves the downloaded file to its owner alone.
  EXPECT_EQ(modeOf(dest), 0700u);
  EXPECT_EQ(*core::readFile(dir.file("victim")), "keep");

  struct Case {
    Json publish;
    std::string sha256;
    int64_t maxBytes;
    std::string wantPrefix;
  };
  // The server URL without its scheme, used to build the expected error texts.
  const std::string host = server.url().substr(std::string("https://").size());
  // The cases are: a wrong hash, five redirects (one more than the good case), a redirect to plain
  // http, and a 13-byte body against a 12-byte cap. In the first case, maxBytes 0 still lets the
  // whole body reach the hash check.
  const Case cases[] = {
      {{{"redirects", 0}}, sha, 0, "SHA256 mismatch: expected " + sha + ", got " + realSha},
      {{{"redirects", 5}},
       realSha,
       0,
       "HTTP GET: Get \"https://" + host + "/releases/bin/pontis-remote\": too many redirects"},
      {{{"redirects", 2}, {"redirect_to_http", true}},
       realSha,
       0,
       "HTTP GET: Get \"http://" + host + "/releases/bin/pontis-remote\": refusing redirect from https to http"},
      {{{"redirects", 0}}, realSha, 12, "stream to file: body longer than 12 bytes"},
  };
  for (const auto& c : cases) {
    Json body = c.publish;
    body["entries"] = {entry("0.2.0")};
    const std::string url = server.publish(body)["entries"][0]["url"];
    auto failed = downloadBinary(core::Context(), url, dest, c.sha256,
                                 {.http = {.extraCaFile = server.caFile()}, .maxBytes = c.maxBytes});
    ASSERT_FALSE(failed) << body.dump();
    EXPECT_EQ(failed.error().message(), c.wantPrefix);
    // After each failure dest is gone, so no partial or unverified file stays behind.
    EXPECT_FALSE(core::pathExists(dest)) << body.dump();
  }
  // A missing binary fails on its HTTP status and also leaves nothing at dest.
  auto missing = downloadBinary(core::Context(), server.url() + "/releases/bin/none", dest, "", opts);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unexpected HTTP status 404");
  EXPECT_FALSE(core::pathExists(dest));
}

}  // namespace
}  // namespace pontis::update
