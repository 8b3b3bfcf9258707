#include "webrtc/ice_config.hpp"

#include <gtest/gtest.h>

namespace pontis::webrtc {
namespace {

TEST(IceConfig, OneStunServerAndEveryTurnServerWithEscapedCredentials) {
  const std::vector<config::IceServer> servers = {
      {{"stun:stun.example.org:3478", "stun:second.example.org:3478"}, "", ""},
      {{"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349"}, "us er", "p@ss:w/rd%"},
      {{"turn://other.example.org:3478"}, "u", "c"},
  };
  const auto g = toGstIceServers(servers);
  EXPECT_EQ(g.stun, "stun://stun.example.org:3478");
  ASSERT_EQ(g.turns.size(), 3u);
  EXPECT_EQ(g.turns[0], "turn://us%20er:p%40ss%3Aw%2Frd%25@turn.example.org:3478?transport=udp");
  EXPECT_EQ(g.turns[1], "turns://us%20er:p%40ss%3Aw%2Frd%25@turn.example.org:5349");
  EXPECT_EQ(g.turns[2], "turn://u:c@other.example.org:3478");
  EXPECT_EQ(g.ignored, std::vector<std::string>{"stun:second.example.org:3478"});
}

TEST(IceConfig, UrlsThatAreNotStunOrTurnAreIgnored) {
  const std::vector<config::IceServer> servers = {
      {{"http://example.org", "turn:", "", "stun", "turn:evil@host:3478", "turn:?x"}, "u", "c"}};
  const auto g = toGstIceServers(servers);
  EXPECT_TRUE(g.stun.empty());
  EXPECT_TRUE(g.turns.empty());
  EXPECT_EQ(g.ignored.size(), 6u);
}

TEST(IceConfig, PercentEscapeKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(percentEscape("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percentEscape("a b@c:d/e?f#g%h"), "a%20b%40c%3Ad%2Fe%3Ff%23g%25h");
  EXPECT_EQ(percentEscape("\xc3\xa9"), "%C3%A9");
}

}  // namespace
}  // namespace pontis::webrtc
