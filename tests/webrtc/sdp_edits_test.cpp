/*
 * Checks three helpers against a webrtcbin-shaped offer with an audio section followed by a data
 * channel section. editOffer must add attributes only where they are missing and only in their own
 * section, must give the same result on a second pass, and must accept bare LF input. sdpSections
 * and mlineOfMid must split the offer into m-sections and find a section's index by its a=mid.
 */
#include "webrtc/sdp_edits.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pontis::webrtc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The shape webrtcbin offers: audio first, then the data channels, one ufrag per section.
constexpr std::string_view kOffer =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE audio0 application1\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:AAAA\r\na=mid:audio0\r\na=sendonly\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:BBBB\r\n"
    "a=mid:application1\r\na=sctp-port:5000\r\n";

TEST(SdpEdits, AddsWhatIsMissingOnceAndOnlyWhereItBelongs) {
  const auto out = editOffer(kOffer, {.maxMessageSize = 262144, .audioMsid = "pontis audio"});
  // Each attribute lands inside its own section.
  const auto app = out.find("m=application");
  EXPECT_GT(out.find("a=max-message-size:262144\r\n"), app);
  EXPECT_LT(out.find("a=msid:pontis audio\r\n"), app);
  // A second pass changes nothing: the attributes are there now.
  EXPECT_EQ(editOffer(out, {.maxMessageSize = 262144, .audioMsid = "pontis audio"}), out);
}

TEST(SdpEdits, KeepsAttributesThePeerAlreadyHas) {
  std::string offer(kOffer);
  offer += "a=max-message-size:65536\r\n";
  const auto out = editOffer(offer, {.maxMessageSize = 262144, .audioMsid = ""});
  EXPECT_THAT(out, HasSubstr("a=max-message-size:65536"));
  EXPECT_THAT(out, Not(HasSubstr("262144")));
  EXPECT_THAT(out, Not(HasSubstr("a=msid")));
}

TEST(SdpEdits, AcceptsBareLineFeeds) {
  std::string lf(kOffer);
  for (size_t p; (p = lf.find("\r\n")) != std::string::npos;) lf.erase(p, 1);
  EXPECT_EQ(editOffer(lf, {.maxMessageSize = 1000, .audioMsid = "s t"}),
            editOffer(kOffer, {.maxMessageSize = 1000, .audioMsid = "s t"}));
}

TEST(SdpEdits, SectionsAndMidLookup) {
  const auto sections = sdpSections(kOffer);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].kind, "audio");
  EXPECT_EQ(sections[0].mid, "audio0");
  EXPECT_EQ(sections[0].ufrag, "AAAA");
  EXPECT_EQ(sections[1].ufrag, "BBBB");
  EXPECT_EQ(mlineOfMid(kOffer, "application1"), 1u);
  EXPECT_EQ(mlineOfMid(kOffer, "audio0"), 0u);
  EXPECT_EQ(mlineOfMid(kOffer, "0"), std::nullopt);

  // A ufrag given once for the whole session serves every section.
  const auto s = sdpSections("v=0\r\na=ice-ufrag:SESS\r\nm=application 9 x y\r\na=mid:0\r\n");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].ufrag, "SESS");
}

}  // namespace
}  // namespace pontis::webrtc
