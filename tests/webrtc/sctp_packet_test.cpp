#include "webrtc/sctp_packet.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pontis::webrtc {
namespace {

// Common header, then chunks given as {type, total length}; values are zero.
std::vector<uint8_t> packet(std::initializer_list<std::pair<uint8_t, uint16_t>> chunks) {
  std::vector<uint8_t> p(12, 0);
  for (auto [type, len] : chunks) {
    p.push_back(type);
    p.push_back(0);
    p.push_back(uint8_t(len >> 8));
    p.push_back(uint8_t(len));
    p.resize(p.size() + ((len + 3u) & ~3u) - 4, 0);
  }
  return p;
}

TEST(SctpPacket, OnlyChunksThatGetAnAnswerCount) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool needs;
  } cases[] = {
      {"SACK alone", packet({{3, 16}}), false},
      {"HEARTBEAT ACK", packet({{5, 8}}), false},
      {"DATA", packet({{0, 1017}}), true},  // odd length: padded
      {"SACK then DATA", packet({{3, 16}, {0, 21}}), true},
      {"HEARTBEAT", packet({{4, 8}}), true},
      {"FORWARD TSN", packet({{192, 8}}), true},
      {"RE-CONFIG", packet({{130, 22}}), true},
      {"header only", packet({}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sctpNeedsAnswer(c.bytes.data(), c.bytes.size()), c.needs) << c.name;
  }
}

TEST(SctpPacket, MalformedPacketsEndTheWalk) {
  auto zeroLen = packet({{3, 16}});
  zeroLen[14] = zeroLen[15] = 0;  // a chunk length of 0 would never advance
  zeroLen.insert(zeroLen.end(), {0, 0, 0, 8, 0, 0, 0, 0});
  EXPECT_FALSE(sctpNeedsAnswer(zeroLen.data(), zeroLen.size()));
  auto overlong = packet({{0, 20}});
  overlong.resize(overlong.size() - 8);  // the chunk claims more than there is
  EXPECT_FALSE(sctpNeedsAnswer(overlong.data(), overlong.size()));
  EXPECT_FALSE(sctpNeedsAnswer(nullptr, 0));
}

}  // namespace
}  // namespace pontis::webrtc
