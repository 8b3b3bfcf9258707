/*
 * Tests parseUrl, which splits a URL into scheme, userinfo, host with port, path, raw query and
 * fragment and prints it back, with its exact error texts for malformed input, and requireHttps,
 * which passes only an https URL that has a host.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

namespace pontis::net {
namespace {

TEST(ParseUrl, KeepsEveryPartAndPrintsItBack) {
  // The scheme is lowered to "https", host keeps the port, and hostname() and port() split it.
  auto u = parseUrl("HTTPS://user:pw@example.com:8443/a/b?x=1&y=2#frag");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "example.com:8443");
  EXPECT_EQ(u->hostname(), "example.com");
  EXPECT_EQ(u->port(), "8443");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->rawQuery, "x=1&y=2");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->string(), "https://user:pw@example.com:8443/a/b?x=1&y=2#frag");

  // For a bracketed IPv6 host, hostname() returns the address without brackets.
  auto v6 = parseUrl("ws://[::1]:9000");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->hostname(), "::1");
  EXPECT_EQ(v6->port(), "9000");
}

TEST(ParseUrl, RefusesWhatGoRefuses) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://h:x1/", "parse \"http://h:x1/\": invalid port \":x1\" after host"},
      {"http://a\nb", "parse \"http://a\\nb\": net/url: invalid control character in URL"},
      {"127.0.0.1:3000", "parse \"127.0.0.1:3000\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().message(), c.err);
  }
}

TEST(RequireHttps, OnlyHttpsWithAHost) {
  EXPECT_TRUE(requireHttps("https://releases.example.com/update.json"));
  // Parse errors, an empty host and other schemes all give the same single message.
  for (const char* bad :
       {"http://releases.example.com/update.json", "https:///update.json", "https://h:x1/", "://x", "", "ftp://x/y"}) {
    auto st = requireHttps(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "update URL must be https");
  }
}

}  // namespace
}  // namespace pontis::net
