#include "webrtc/candidate_init.hpp"

#include <gtest/gtest.h>

namespace pontis::webrtc {
namespace {

TEST(CandidateInit, EncodesTheW3CMembersInOrder) {
  CandidateInit c{.candidate = "candidate:1 1 UDP 2122252543 10.0.0.1 40000 typ host",
                  .sdpMid = "application0",
                  .sdpMLineIndex = 0,
                  .usernameFragment = "u+/x"};
  EXPECT_EQ(encodeCandidateInit(c),
            R"({"candidate":"candidate:1 1 UDP 2122252543 10.0.0.1 40000 typ host","sdpMid":"application0",)"
            R"("sdpMLineIndex":0,"usernameFragment":"u+/x"})");
  auto back = decodeCandidateInit(encodeCandidateInit(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->candidate, c.candidate);
  EXPECT_EQ(back->sdpMid, c.sdpMid);
  EXPECT_EQ(back->sdpMLineIndex, c.sdpMLineIndex);
  EXPECT_EQ(back->usernameFragment, c.usernameFragment);
}

TEST(CandidateInit, DecodesWhatBrowsersSend) {
  // Null members and unknown ones, as browsers and aiortc produce them.
  auto c = decodeCandidateInit(R"({"candidate":"candidate:x","sdpMid":null,"sdpMLineIndex":2,"extra":1})");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->sdpMid);
  EXPECT_EQ(c->sdpMLineIndex, 2u);
  c = decodeCandidateInit(R"({"candidate":"","sdpMid":"0"})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->candidate.empty());
  EXPECT_FALSE(c->sdpMLineIndex);
}

TEST(CandidateInit, RefusesWhatIsNotACandidate) {
  for (const char* bad :
       {"", "candidate:1 1 udp", "[]", "\"x\"", R"({"candidate":5})", R"({"candidate":"c","sdpMLineIndex":-1})",
        R"({"candidate":"c","sdpMLineIndex":1e12})", R"({"candidate":"c","sdpMid":7})"}) {
    EXPECT_FALSE(decodeCandidateInit(bad)) << bad;
  }
}

}  // namespace
}  // namespace pontis::webrtc
