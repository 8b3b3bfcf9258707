#include "webrtc/audio_feeder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pontis::webrtc {
using worker::PeerLink;
using worker::SendResult;
namespace {

class FakePeer : public PeerLink {
 public:
  explicit FakePeer(bool audio) : audio_(audio) {}
  bool open() const override { return true; }
  SendResult sendFrame(std::string_view) override { return SendResult::kSent; }
  core::Status handleAnswer(std::string_view) override { return {}; }
  core::Status handleIce(std::string_view) override { return {}; }
  bool hasAudio() const override { return audio_; }
  core::Status writeAudio(std::string_view s) override {
    samples.emplace_back(s);
    return {};
  }
  void close() override {}
  std::vector<std::string> samples;

 private:
  bool audio_;
};

struct Logged {
  std::shared_ptr<core::MemorySink> sink = std::make_shared<core::MemorySink>();
  core::Logger log{std::make_shared<core::TextHandler>(sink, core::Level::kDebug)};
};

TEST(AudioFeeder, WithoutLoopbackCaptureItWarnsOnceAndEnds) {
  Logged l;
  auto peer = std::make_shared<FakePeer>(true);
  runAudioLoop(core::Context(), peer, "s-9", l.log);
  const auto lines = l.sink->linesWithMsg("audio capture unavailable; continuing without audio");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("level=WARN"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("session=s-9"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr(R"(error="platform: loopback audio capture not supported")"));
  EXPECT_EQ(l.sink->lines().size(), 1u);
  EXPECT_TRUE(peer->samples.empty());
}

TEST(AudioFeeder, SamplesGoToTheTrackAndNothingIsLoggedWhenCaptureWorks) {
  Logged l;
  auto peer = std::make_shared<FakePeer>(true);
  runAudioLoop(core::Context(), peer, "s", l.log, [](const core::Context&, const auto& sample) {
    sample(std::string(160, 'a'));
    sample(std::string(160, 'b'));
    return core::ok();
  });
  EXPECT_EQ(peer->samples, (std::vector<std::string>{std::string(160, 'a'), std::string(160, 'b')}));
  EXPECT_TRUE(l.sink->lines().empty());
}

TEST(AudioFeeder, APeerWithoutAudioIsLeftAlone) {
  Logged l;
  bool started = false;
  runAudioLoop(core::Context(), std::make_shared<FakePeer>(false), "s", l.log, [&](const core::Context&, const auto&) {
    started = true;
    return core::ok();
  });
  EXPECT_FALSE(started);
  EXPECT_TRUE(l.sink->lines().empty());
}

}  // namespace
}  // namespace pontis::webrtc
