// Fakes for the capture loop: a hand-driven clock, a ticker that advances it,
// a scripted screen and a scripted peer.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "worker/capture_loop.hpp"

namespace pontis::worker::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::nanoseconds start = std::chrono::hours(24 * 365 * 50)) : now_(start.count()) {}
  std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(now_.load()); }
  void advance(std::chrono::nanoseconds d) { now_ += d.count(); }

 private:
  std::atomic<int64_t> now_;
};

// Ticks on a fixed grid of the fake clock, like a real ticker: a wait moves the
// clock to the next tick, or returns at once when a slow tick already passed it.
// After `ticks` waits it reports the end.
class FakeTicker : public Ticker {
 public:
  FakeTicker(FakeClock& clock, core::Duration period, int ticks, std::vector<core::Duration>* periods)
      : clock_(clock), left_(ticks), periods_(periods) {
    reset(period);
  }
  bool wait(const core::Context& ctx) override {
    if (ctx.done() || left_-- <= 0) return false;
    if (clock_.now() < next_) clock_.advance(next_ - clock_.now());
    next_ += period_;
    if (next_ <= clock_.now()) next_ = clock_.now() + period_;
    return true;
  }
  void reset(core::Duration period) override {
    period_ = std::chrono::duration_cast<std::chrono::nanoseconds>(period);
    next_ = clock_.now() + period_;
    if (periods_) periods_->push_back(period);
  }

 private:
  FakeClock& clock_;
  std::chrono::nanoseconds period_{};
  std::chrono::nanoseconds next_{};
  int left_;
  std::vector<core::Duration>* periods_;
};

class FakePeer : public PeerLink {
 public:
  std::atomic<bool> isOpen{true};
  std::atomic<int> result{static_cast<int>(SendResult::kSent)};
  std::vector<std::string> sent;

  bool open() const override { return isOpen.load(); }
  SendResult sendFrame(std::string_view frame) override {
    auto r = static_cast<SendResult>(result.load());
    if (r == SendResult::kSent) sent.emplace_back(frame);
    return r;
  }
  std::vector<std::string> answers, candidates;
  core::Status handleAnswer(std::string_view sdp) override {
    answers.emplace_back(sdp);
    return {};
  }
  core::Status handleIce(std::string_view c) override {
    candidates.emplace_back(c);
    if (c == "bad") return core::fail("candidate: not JSON");
    return {};
  }
  void close() override { isOpen = false; }
};

struct SentEvent {
  std::string event;
  std::string body;  // JSON text or binary bytes
  bool binary;
};

}  // namespace pontis::worker::testing
