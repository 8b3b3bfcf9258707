// Whether the remote peer still answers. webrtcbin never notices a peer that
// stopped answering, so the watch counts SCTP packets that need an answer
// going out of the encoder and any packet coming into the decoder: traffic
// unanswered for longer than the timeout means the peer is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/log.hpp"
#include "webrtc/gst_fwd.hpp"

namespace pontis::webrtc {

class LivenessWatch {
 public:
  explicit LivenessWatch(std::chrono::milliseconds timeout);

  // Puts probes on the SCTP decoder and encoder inside webrtcbin; true once
  // they are on (the elements exist only after the association starts).
  bool attachProbes(GstElement* webrtcbin, const core::Logger& log, const std::string& session);
  // Forgets traffic so far: the channel just opened.
  void reset();
  // How long the oldest unanswered packet has waited, once that exceeds the timeout.
  std::optional<std::chrono::nanoseconds> expired() const;

  uint64_t packetsIn() const;
  uint64_t packetsOut() const;

  struct Counters;

 private:
  std::chrono::milliseconds timeout_;
  // Shared with the probes, which can outlive the watch inside the pipeline.
  std::shared_ptr<Counters> counters_;
};

}  // namespace pontis::webrtc
