// Version order, the checks a candidate release must pass, and the download
// prefixes.
#include <gtest/gtest.h>

#include "update/release_policy.hpp"

namespace pontis::update {
namespace {

TEST(CompareVersions, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Components compare as numbers, so a leading v and surrounding spaces are ignored and missing
  // components count as 0. A component that isn't all digits, such as 3-beta or x, also counts as
  // 0. 18446744073709551615 still compares correctly, while a longer number overflows to 0.
  const Case cases[] = {
      {"1.2", "1.2.0", 0},
      {"v1.10", "1.9", 1},
      {"1.2.3-beta", "1.2.0", 0},
      {"0.3.22", "0.3.22", 0},
      {"0.3.21", "0.3.22", -1},
      {"0.0.1", "0.0.0-dev", 1},
      {"v2", "v1.99.99", 1},
      {"", "0", 0},
      {" 1 . 2", "1.2", 0},
      {"1.x.3", "1.0.3", 0},
      {"99999999999999999999999", "0", 0},  // overflow counts as 0
      {"1.18446744073709551615", "1.18446744073709551614", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result.
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(UrlAllowed, MatchesAtPathBoundariesOnly) {
  const std::vector<std::string> prefixes = {"https://rel.example/bucket/", "https://cdn.example/agent"};
  struct Case {
    const char* url;
    bool want;
  };
  // A prefix matches only at a path boundary: bucket/ rejects bucket2, and agent matches agent and
  // agent/x but not agentx. A longer host, dot segments, encoded dot segments and http are all
  // refused.
  const Case cases[] = {
      {"https://rel.example/bucket/pontis-remote", true},
      {"https://rel.example/bucket2/pontis-remote", false},
      {"https://rel.example/other/pontis-remote", false},
      {"https://rel.example.evil/bucket/x", false},
      {"https://cdn.example/agent/x", true},
      {"https://cdn.example/agent", true},
      {"https://cdn.example/agentx/x", false},
      {"https://cdn.example.attacker/agent/x", false},
      {"https://rel.example/bucket/../other/x", false},
      {"https://rel.example/bucket/%2E%2E/other/x", false},
      {"https://rel.example/bucket/./x", false},
      {"http://rel.example/bucket/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(urlAllowed(c.url, prefixes), c.want) << c.url;
  // An empty prefix list allows nothing.
  EXPECT_FALSE(urlAllowed("https://rel.example/bucket/x", {}));
}

TEST(ReleaseAcceptable, ChecksInOrder) {
  const std::string sha(64, 'a');
  // The single allowed prefix is the host root, so any https path on that host passes the prefix
  // check.
  const std::vector<std::string> ok = {"https://rel.example/"};
  struct Case {
    const char* running;
    const char* candidate;
    const char* url;
    std::string sha256;
    const char* want;  // empty: accepted
  };
  // The version is checked first, so an older candidate on http with no hash reports only that. A
  // bare dev or empty running version accepts nothing, while 0.0.0-dev accepts 0.0.1. After the
  // version come https with a host, then a 64-character hash after trimming, then the prefixes.
  const Case cases[] = {
      {"0.1.0", "0.1.1", "https://rel.example/a", sha, ""},
      {"0.1.0", "0.1.1", "https://rel.example/a", " " + sha + "\n", ""},
      {"0.0.0-dev", "0.0.1", "https://rel.example/a", sha, ""},
      {"dev", "9.9.9", "https://rel.example/a", sha, "not newer than the running version"},
      {"", "9.9.9", "https://rel.example/a", sha, "not newer than the running version"},
      {"0.1.0", "", "https://rel.example/a", sha, "not newer than the running version"},
      {"0.1.0", "0.1.0", "https://rel.example/a", sha, "not newer than the running version"},
      {"0.1.0", "0.0.9", "http://rel.example/a", "", "not newer than the running version"},
      {"0.1.0", "0.1.1", "http://rel.example/a", "", "download: update URL must be https"},
      {"0.1.0", "0.1.1", "https:///a", sha, "download: update URL must be https"},
      {"0.1.0", "0.1.1", "https://rel.example/a", "", "manifest entry has no SHA-256"},
      {"0.1.0", "0.1.1", "https://rel.example/a", std::string(63, 'a'), "manifest entry has no SHA-256"},
      {"0.1.0", "0.1.1", "https://elsewhere.example/a", sha, "download URL is outside the allowed prefixes"},
  };
  for (const auto& c : cases) {
    auto st = releaseAcceptable(c.running, c.candidate, c.url, c.sha256, ok);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want) << c.running << " → " << c.candidate << " " << c.url;
  }
}

}  // namespace
}  // namespace pontis::update
