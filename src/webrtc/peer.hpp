// The worker's WebRTC peer on GStreamer's webrtcbin: the offering side, with an
// unordered "frames" channel without retransmissions, a reliable "input"
// channel and an optional send-only PCMU track. webrtcbin calls back on its own
// threads; every callback is handed to one thread of the peer's own, in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "worker/peer_link.hpp"

namespace pontis::webrtc {

// One frame, and the channel's buffered amount plus the frame, may not exceed this.
inline constexpr size_t kMaxFrameBytes = 262144;
// A frames channel whose traffic has gone unanswered this long counts as closed.
inline constexpr std::chrono::milliseconds kDefaultLivenessTimeout{10000};

class Peer;

struct PeerOptions {
  std::vector<config::IceServer> iceServers;
  worker::EmitJson emit;  // "rtc.offer" and "rtc.ice"
  std::string sessionId;
  std::function<void(std::string_view)> onInput;  // every "input" message, as bytes
  bool audio = false;
  core::Logger log;
  // Optional: the frames channel opened / closed (or was found dead). Called on the peer's thread.
  std::function<void()> onOpen;
  std::function<void()> onClose;
  std::chrono::milliseconds livenessTimeout = kDefaultLivenessTimeout;
  // Optional: the peer, before its offer goes out. The answer may come back
  // before NewPeer returns, so this is where the caller makes the peer findable.
  std::function<void(const std::shared_ptr<Peer>&)> beforeOffer;
};

// Figures for tests and benchmarks.
struct PeerCounters {
  uint64_t localCandidates = 0;
  uint64_t remoteQueued = 0;     // candidates that arrived before the answer
  uint64_t remoteFromQueue = 0;  // of those, applied after the answer
  uint64_t remoteDirect = 0;     // applied at once
  uint64_t inputMessages = 0;
  uint64_t livenessClosures = 0;  // frames channels closed because the peer went silent
};

class Peer : public worker::PeerLink {
 public:
  ~Peer() override;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  core::Status handleAnswer(std::string_view sdp) override;
  // Queued until the answer is applied.
  core::Status handleIce(std::string_view candidate) override;
  worker::SendResult sendFrame(std::string_view frame) override;
  bool open() const override;
  bool hasAudio() const override;
  std::string audioCodec() const override;
  // One 20 ms mu-law sample; success without writing when there is no audio track.
  core::Status writeAudio(std::string_view sample) override;
  void close() override;

  // The offer as sent.
  std::string offerSdp() const;
  // The channel's buffered amount in bytes (0 once closed).
  uint64_t bufferedAmount() const;
  PeerCounters counters() const;

  struct Impl;

 private:
  friend core::Result<std::shared_ptr<Peer>> newPeer(PeerOptions opts);
  explicit Peer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Builds the peer, sends "rtc.offer" at once; local candidates follow as "rtc.ice".
core::Result<std::shared_ptr<Peer>> newPeer(PeerOptions opts);

// The peer factory and audio feeder for the worker.
worker::PeerBackend webrtcBackend();

}  // namespace pontis::webrtc
