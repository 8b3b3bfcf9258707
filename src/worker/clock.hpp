// Time for the session's pacing, behind interfaces so tests can drive it.
#pragma once

#include <chrono>
#include <memory>

#include "core/context.hpp"
#include "core/wait.hpp"

namespace pontis::worker {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time as nanoseconds since the Unix epoch (the viewer activity stamp uses it).
  virtual std::chrono::nanoseconds now() const = 0;
};

class SystemClock : public Clock {
 public:
  std::chrono::nanoseconds now() const override;
  static const SystemClock& instance();
};

// A periodic tick; missed ticks are dropped rather than bunched.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Waits for the next tick; false when the context ended first.
  virtual bool wait(const core::Context& ctx) = 0;
  virtual void reset(core::Duration period) = 0;
};

class SteadyTicker : public Ticker {
 public:
  explicit SteadyTicker(core::Duration period);
  bool wait(const core::Context& ctx) override;
  void reset(core::Duration period) override;

 private:
  core::Duration period_;
  core::TimePoint next_;
};

}  // namespace pontis::worker
