// The worker's view of a WebRTC peer: what the capture loop and the session
// handlers need from it, so the WebRTC implementation plugs in behind it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"

namespace pontis::worker {

// Results of SendFrame, with the numeric codes the frames channel reports.
enum class SendResult : int {
  kSent = 0,
  kNotOpen = 1,
  kBackPressure = 2,  // would push the buffered amount over the limit; nothing sent
  kTooLarge = 3,      // larger than one message may be; nothing sent
  kFailed = 4,
};

class PeerLink {
 public:
  virtual ~PeerLink() = default;
  // True while the "frames" channel is open.
  virtual bool open() const = 0;
  virtual SendResult sendFrame(std::string_view frame) = 0;
  virtual core::Status handleAnswer(std::string_view sdp) = 0;
  virtual core::Status handleIce(std::string_view candidate) = 0;
  virtual bool hasAudio() const { return false; }
  virtual std::string audioCodec() const { return {}; }
  virtual core::Status writeAudio(std::string_view) { return {}; }
  virtual void close() = 0;
};

// One JSON event out of the worker (event name, encoded record).
using EmitJson = std::function<core::Status(std::string_view event, const std::string& json)>;
// One event with a binary attachment.
using EmitBinary = std::function<core::Status(std::string_view event, std::string_view bytes)>;

struct PeerParams {
  std::vector<config::IceServer> iceServers;
  EmitJson emit;
  std::string sessionId;
  // Every message of the "input" channel, as bytes.
  std::function<void(std::string_view)> onInput;
  bool audio = false;
  core::Logger log;
  // Called with the new peer before its offer goes out, so an answer that
  // arrives at once already finds it in the slot.
  std::function<void(std::shared_ptr<PeerLink>)> onCreated;
};

// How a build that has WebRTC makes peers; empty when it has none.
struct PeerBackend {
  std::function<core::Result<std::shared_ptr<PeerLink>>(PeerParams)> newPeer;
  // The audio feeder for a peer with an audio track; runs until it gives up or ctx ends.
  std::function<void(const core::Context&, std::shared_ptr<PeerLink>, const std::string& session, const core::Logger&)>
      runAudio;
  explicit operator bool() const { return static_cast<bool>(newPeer); }
};

// The current peer, replaced as a whole; readers get their own reference.
class PeerSlot {
 public:
  std::shared_ptr<PeerLink> get() const {
    std::lock_guard lock(mu_);
    return peer_;
  }
  void set(std::shared_ptr<PeerLink> p) {
    std::lock_guard lock(mu_);
    peer_ = std::move(p);
  }
  // Stores p only while the slot is empty; false when a peer was already there.
  bool setIfEmpty(std::shared_ptr<PeerLink> p) {
    std::lock_guard lock(mu_);
    if (peer_) return false;
    peer_ = std::move(p);
    return true;
  }
  bool open() const {
    auto p = get();
    return p && p->open();
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<PeerLink> peer_;
};

}  // namespace pontis::worker
