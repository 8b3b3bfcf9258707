#include "worker/clock.hpp"

namespace pontis::worker {

std::chrono::nanoseconds SystemClock::now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
}

const SystemClock& SystemClock::instance() {
  static const SystemClock kC;
  return kC;
}

SteadyTicker::SteadyTicker(core::Duration period) { reset(period); }

void SteadyTicker::reset(core::Duration period) {
  period_ = period > core::Duration::zero() ? period : std::chrono::milliseconds(1);
  next_ = core::SteadyClock::now() + period_;
}

bool SteadyTicker::wait(const core::Context& ctx) {
  const auto now = core::SteadyClock::now();
  if (next_ > now) {
    core::Timer t(next_);
    if (core::waitFirst({&ctx.doneSource(), &t}) == 0) return false;
  } else if (ctx.done()) {
    return false;
  }
  next_ += period_;
  // A slow tick does not make the following ones fire in a burst.
  const auto after = core::SteadyClock::now();
  if (next_ <= after) next_ = after + period_;
  return true;
}

}  // namespace pontis::worker
